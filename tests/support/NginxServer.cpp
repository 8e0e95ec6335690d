// SPDX-License-Identifier: MIT
// A real nginx for one test: its configuration, its start and its stop.
#include "NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Process.h"
#include "RawServer.h"
#include "ReadFile.h"
#include "TestPki.h"
#include "TlsBackend.h"

namespace TarvoTest {
namespace {

void Substitute(std::string& text, const std::string& name,
                const std::string& value) {
  for (size_t pos; (pos = text.find(name)) != std::string::npos;) {
    text.replace(pos, name.size(), value);
  }
}

// The http block of the server; the helper script writes the rest of
// nginx.conf, as for every nginx the project starts.
std::string HttpBlock(const NginxSettings& settings, int port) {
  std::string conf = R"(client_max_body_size 64m;
server {
  listen 127.0.0.1:@PORT@@TLS@@HTTP2@;
  keepalive_timeout @TIMEOUT@;
  keepalive_requests @REQUESTS@;
  @CERTIFICATE@
  location / { return 200 "$request_uri"; }
}
)";
  const TestPki& pki = TestPki::Get();
  Substitute(conf, "@PORT@", std::to_string(port));
  Substitute(conf, "@TLS@", settings.tls ? " ssl" : "");
  Substitute(conf, "@HTTP2@", settings.http2 ? " http2" : "");
  Substitute(conf, "@TIMEOUT@", settings.keepaliveTimeout);
  Substitute(conf, "@REQUESTS@", std::to_string(settings.keepaliveRequests));
  Substitute(conf, "@CERTIFICATE@",
             settings.tls ? "ssl_certificate " + pki.serverCert() +
                                "; ssl_certificate_key " + pki.serverKey() + ";"
                          : "");
  return conf;
}

}  // namespace

NginxServer::NginxServer(const NginxSettings& settings)
    : scheme_(settings.tls ? "https" : "http") {
  char folder[] = "/tmp/tarvo-nginx-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = folder;
  // nginx cannot be asked for an ephemeral port and tell which it got: it
  // takes one that is free now.
  port_ = ClosedPort().port();
  const std::string confPath = folder_ + "/nginx.conf";
  const ProcessResult written = RunProcess({TARVO_NGINX_CONF_SCRIPT, folder_},
                                           HttpBlock(settings, port_));
  if (written.exitCode != 0) {
    stop();
    throw std::runtime_error("nginx.conf not written: " + written.err);
  }

  // nginx ends with the test process however that ends: on the SIGTERM the
  // kernel then sends, the master stops its worker and exits.
  StartOptions options;
  options.endWithParent = true;
  pid_ = StartProcess({"/usr/sbin/nginx", "-p", folder_, "-c", confPath, "-g",
                       "daemon off;"},
                      options)
             .pid;
  if (pid_ < 0) throw std::runtime_error("fork failed");
  for (int i = 0; i < 200; ++i) {
    if (AcceptsConnections(port_)) return;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string log = ReadFile(folder_ + "/error.log");
  stop();
  throw std::runtime_error("nginx did not start: " + log);
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    WaitProcess(Child{pid_, -1}, std::chrono::seconds(20));
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::filesystem::remove_all(folder_);
    folder_.clear();
  }
}

std::string NginxServer::url(const std::string& path) const {
  const bool byName = scheme_ == "https" && AddressesRefusedOverTls();
  return scheme_ + (byName ? "://localhost:" : "://127.0.0.1:") +
         std::to_string(port_) + path;
}

}  // namespace TarvoTest

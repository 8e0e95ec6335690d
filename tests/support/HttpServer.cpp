// SPDX-License-Identifier: MIT
// The tests' real HTTP(S) server on cpp-httplib, answering by path.
#include "HttpServer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>

#include "RawHttp.h"

namespace TarvoTest {
namespace {

// Runs a cpp-httplib server on a loopback port and answers POST requests by their path. The
// constructors choose the server type and scheme_, then start registers the handler, binds the
// port and gives the accept loop to thread_, which the destructor stops and joins. The handler
// runs on the pool's threads and stores requests through record, while tests read them back under
// the same mutex_. A kept-alive connection occupies a pool thread, so this number bounds how many
// are served at once.
constexpr size_t kServerThreads = 40;

// Returns "none" without TLS or without a certificate. A certificate that has no common name gives
// an empty string, because the buffer starts zeroed, and a longer name is cut to 255 characters.
std::string CommonNameOf(const SSL* ssl) {
  if (ssl == nullptr) return "none";
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "none";
  char name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name,
                            sizeof name);
  // SSL_get1_peer_certificate hands over a reference that must be released; the name has been
  // copied out by now.
  X509_free(cert);
  return name;
}

// Set for the whole process by NameTlsServersByName.
std::atomic<bool> tlsServersByName{false};

}  // namespace

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(int port)
    : server_(std::make_unique<httplib::Server>()) {
  scheme_ = "http";
  start(port);
}

HttpServer::HttpServer(const TlsSettings& tls) {
  // A null pointer, not an empty path, tells SSLServer that there is no client CA.
  const char* clientCa =
      tls.clientCaFile.empty() ? nullptr : tls.clientCaFile.c_str();
  auto server = std::make_unique<httplib::SSLServer>(
      tls.certFile.c_str(), tls.keyFile.c_str(), clientCa);
  if (!server->is_valid()) throw std::runtime_error("TLS server set-up failed");
  if (tls.tls12Only && SSL_CTX_set_max_proto_version(server->ssl_context(),
                                                     TLS1_2_VERSION) != 1) {
    throw std::runtime_error("TLS 1.2 limit failed");
  }
  if (clientCa == nullptr) {
    // Ask for a client certificate without demanding one, so the server can
    // report whichever the client offered.
    SSL_CTX_set_verify(server->ssl_context(), SSL_VERIFY_PEER,
                       [](int, X509_STORE_CTX*) { return 1; });
  }
  // Moved into the base-class pointer after the TLS settings are done, since ssl_context() belongs
  // to SSLServer.
  server_ = std::move(server);
  scheme_ = "https";
  start(0);
}

HttpServer::~HttpServer() {
  // Stopping ends listen_after_bind, without which the join would not return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::EchoOf(const httplib::Request& req) {
  std::string echo = req.method + " " + req.target + "\n";
  for (const auto& [name, value] : req.headers) {
    // The server's own notes on the connection, not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
        name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    echo += name + ": " + value + "\n";
  }
  echo += "\n" + req.body;
  // Ends the echo with a newline without doubling one, so the bodies "a" and "a\n" echo alike.
  if (req.body.empty() || req.body.back() != '\n') echo += "\n";
  return echo;
}

std::string HttpServer::NulBody() {
  // The length is explicit because a plain C string would end at the first NUL and leave "head"; 4
  // + 1 + 6 + 2 + 4 = 17.
  return std::string("head\0middle\0\0tail", 17);
}

void HttpServer::start(int port) {
  server_->new_task_queue = [] {
    return new httplib::ThreadPool(kServerThreads);
  };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  // 512 MiB, the largest request body the server accepts.
  server_->set_payload_max_length(512u << 20);

  server_->Post(
      ".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::string clientName = "none";
        if (scheme_ == "https") clientName = CommonNameOf(req.ssl);
        // Recorded before the answer is filled in, so a client that has its answer finds the
        // request in received().
        record(req, clientName);

        const std::string& path = req.path;
        if (path.rfind("/status/", 0) == 0) {
          // The prefix has 8 characters, so "/status/404" leaves "404".
          const int status = std::stoi(path.substr(8));
          res.status = status;
          res.set_content("status " + std::to_string(status), "text/plain");
        } else if (path == "/redirect") {
          res.set_redirect("/landing", 302);
          res.set_content("moved", "text/plain");
        } else if (path == "/nul") {
          res.set_content(NulBody(), "application/octet-stream");
        } else if (path == "/empty") {
          res.status = 204;
        } else if (path.rfind("/big/", 0) == 0) {
          res.set_content(PatternBytes(std::stoul(path.substr(5))),
                          "application/octet-stream");
        } else if (path.rfind("/echo", 0) == 0) {
          // A prefix without a closing slash, so "/echo", "/echo/a" and "/echoes" all land here.
          res.set_content(EchoOf(req), "text/plain");
        } else if (path == "/whoami") {
          res.set_content(clientName, "text/plain");
        } else {
          res.set_content("ok", "text/plain");
        }
      });

  if (port == 0) {
    // Failure leaves port_ at zero or below in both branches, which the one check after them
    // catches.
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the loop to run, so that the destructor's stop() has a running loop to end.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("test server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HttpServer::record(const httplib::Request& req, std::string clientName) {
  if (!recording_) return;
  // Copied before the lock is taken, so large bodies do not hold up other handlers.
  ReceivedRequest copy{req.method, req.path, req.body, req.remote_port,
                       std::move(clientName)};
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(std::move(copy));
}

void HttpServer::NameTlsServersByName(bool byName) {
  tlsServersByName = byName;
}

std::string HttpServer::url(const std::string& path) const {
  // The switch is read at each call, so it also affects servers that are already running.
  if (scheme_ == "https" && tlsServersByName) return urlByName(path);
  return urlByAddress(path);
}

std::string HttpServer::urlByAddress(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpServer::urlByName(const std::string& path) const {
  return scheme_ + "://localhost:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> HttpServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so a test can look through it while handlers go on adding.
  return received_;
}

size_t HttpServer::receivedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// A real nginx on a loopback port for the life of one test.
#pragma once

#include <sys/types.h>

#include <string>

namespace TarvoTest {

// How the nginx of one test is set up: over TLS (the test PKI's server
// certificate) or plain HTTP, with or without HTTP/2 offered over ALPN, and
// how long and for how many requests it keeps an idle connection.
struct NginxSettings {
  bool tls = true;
  bool http2 = false;
  std::string keepaliveTimeout = "75s";  // nginx's default
  int keepaliveRequests = 1000;          // nginx's default
};

// A real nginx on an ephemeral 127.0.0.1 port, started for the life of the
// object with a configuration written to a temporary folder, and stopped by
// its PID. Every location answers at once with status 200 and the request's
// URI as the body, without waiting for the request body (as endpoints that
// accept work and proxies that refuse it do). Throws when nginx does not
// start. nginx also stops when the test process ends without destroying the
// object (a crash, a kill), or when the thread that made it ends, so a
// server is made on a thread that outlives it.
class NginxServer {
 public:
  explicit NginxServer(const NginxSettings& settings);
  ~NginxServer();

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "https://127.0.0.1:PORT" + path (http for a plain server); over TLS
  // "localhost" where Tarvo refuses TLS to a server named by its address.
  std::string url(const std::string& path) const;
  // The nginx master process.
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  void stop();

  std::string folder_;
  std::string scheme_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace TarvoTest

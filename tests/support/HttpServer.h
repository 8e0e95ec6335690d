// SPDX-License-Identifier: MIT
// The tests' real HTTP(S) server on cpp-httplib, answering by path.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TarvoTest {

// One request as the server parsed it.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
  int remotePort = 0;
  // Common name of the client certificate, "none" when none was presented
  // (HTTPS servers only).
  std::string clientName;
};

// Where an HTTPS server takes its certificate from, and whether it demands a
// client certificate signed by clientCaFile.
struct TlsSettings {
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;  // empty: client certificates are not verified
  bool tls12Only = false;    // else TLS 1.3 is offered too
};

// A real HTTP or HTTPS server on an ephemeral 127.0.0.1 port, run on its own
// threads for the life of the object, that records every request and answers
// by path:
//   /status/N     status N, body "status N"
//   /redirect     302 to /landing, body "moved"
//   /nul          200, a body with NUL bytes inside (NulBody())
//   /empty        204, no body
//   /big/N        200, the N bytes of PatternBytes(N) (RawHttp.h)
//   /echo...      200, the request echoed (EchoOf())
//   /whoami       200, body = the client certificate's common name or "none"
//   anything else 200, body "ok"
// A keep-alive connection serves up to a million requests and is closed after
// 30 s without one.
class HttpServer {
 public:
  HttpServer();
  // A plain HTTP server on the given 127.0.0.1 port (0: any free one).
  explicit HttpServer(int port);
  explicit HttpServer(const TlsSettings& tls);
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" + path (https for a TLS server). A TLS server is
  // named by urlByName instead while NameTlsServersByName(true) holds.
  std::string url(const std::string& path) const;
  // The same with "localhost" as the host.
  std::string urlByName(const std::string& path) const;
  // "http(s)://127.0.0.1:PORT" + path, for every server.
  std::string urlByAddress(const std::string& path) const;

  // For the whole process: the test executable sets it where Tarvo refuses
  // TLS to a server named by its address, so that the suites' HTTPS posts
  // go by name there.
  static void NameTlsServersByName(bool byName);

  std::vector<ReceivedRequest> received() const;
  // Keeps answering but no longer records (for long runs).
  void stopRecording() { recording_ = false; }
  size_t receivedCount() const;

  // The request line, the header fields one per line, a blank line and the
  // body, as text.
  static std::string EchoOf(const httplib::Request& req);
  static std::string NulBody();

 private:
  void start(int port);
  void record(const httplib::Request& req, std::string clientName);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> recording_{true};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace TarvoTest

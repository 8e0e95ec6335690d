// SPDX-License-Identifier: MIT
// The raw loopback server on bare sockets, and ports that never serve.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TarvoTest {

// Whether something accepts a TCP connection on 127.0.0.1:port now.
bool AcceptsConnections(int port);

// A TCP server on an ephemeral 127.0.0.1 port written on bare sockets, for
// what a real HTTP server will not do: record the request bytes exactly as
// they came, or misbehave. Each accepted connection is served in turn by the
// behaviour, on the server's thread; the server closes the connection when
// the behaviour returns. Behaviours build their answers with RawHttp.h.
class RawServer {
 public:
  // Given the connected socket; returns when the connection is done with.
  using Behaviour = std::function<void(int fd, RawServer& server)>;

  explicit RawServer(Behaviour behaviour);
  ~RawServer();

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // Reads one request (head and a Content-Length or chunked body) from fd,
  // stores its bytes and returns them; empty when the peer closed first.
  std::string readRequest(int fd);
  // The path of the request that comes next on fd, taking nothing off the
  // connection; empty when the peer closed first.
  std::string peekPath(int fd);
  // Reads one request's head (through its blank line) and no byte past it,
  // stores it as a request and returns it; empty when the peer closed first.
  std::string readHead(int fd);
  // Reads and drops `size` bytes; false when the peer closed first.
  bool discard(int fd, size_t size);
  // The announced Content-Length of a request's head, 0 when there is none.
  static size_t ContentLengthOf(const std::string& head);
  // Sends all the bytes; false once the peer is gone.
  static bool SendAll(int fd, const char* data, size_t size);
  static bool SendAll(int fd, const std::string& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
  }

  std::vector<std::string> requests() const;
  size_t requestCount() const;
  int connectionsAccepted() const { return accepted_; }
  // Of those, how many the server has closed.
  int connectionsClosed() const { return closed_; }

  // Answers every request on the connection with a fixed 200 and `body`,
  // keeping the connection open.
  static Behaviour AnswerOk(std::string body);

 private:
  void serve();
  // How many bytes the connection holds through `terminator` once they are
  // in; 0 when the peer closed first.
  size_t peekThrough(int fd, const char* terminator);

  Behaviour behaviour_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A loopback port held by a socket that never serves it.
class IdlePort {
 public:
  ~IdlePort();
  IdlePort(const IdlePort&) = delete;
  IdlePort& operator=(const IdlePort&) = delete;
  int port() const { return port_; }

 protected:
  explicit IdlePort(bool listening);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that accepts TCP connections (the kernel completes them) but never
// reads or answers: a server that hangs.
class SilentListener : public IdlePort {
 public:
  SilentListener() : IdlePort(true) {}
};

// A port that is bound but not listening: connecting to it is refused.
class ClosedPort : public IdlePort {
 public:
  ClosedPort() : IdlePort(false) {}
};

}  // namespace TarvoTest

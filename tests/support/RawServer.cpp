// SPDX-License-Identifier: MIT
// The raw loopback server on bare sockets, and ports that never serve.
#include "RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "RawHttp.h"

namespace TarvoTest {
namespace {

// One thread accepts loopback connections and hands them, one at a time, to the behaviour, which
// reads requests and writes answers through the server's helpers. Some helpers peek, leaving bytes
// in the kernel, while others consume them; complete requests and heads go into requests_ under
// mutex_, so a test can look while the thread serves. Waits for incoming data last at most this
// many milliseconds, after which stopping_ is checked again, so destruction need not wait for a
// client. The idle ports share only the socket setup.
constexpr int kPollMillis = 50;

// A TCP socket bound to an ephemeral port on 127.0.0.1; returns the port.
int BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads the choice back.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind on loopback failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int NewTcpSocket() {
  // Close-on-exec keeps a child that the tests exec from inheriting the socket and holding its
  // port open after the close here.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

// The value of the first header line of `head` with this lowercase name
// (colon included), or "" when there is none.
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t nameLength = std::strlen(name);
  size_t pos = 0;
  // Each candidate line starts after a CRLF, so the request line is never matched. The value keeps
  // its leading space: "Content-Length: 5" gives " 5", which std::stoul accepts.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name, nameLength) == 0) {
      const size_t end = head.find("\r\n", pos);
      return head.substr(pos + nameLength, end - pos - nameLength);
    }
  }
  return "";
}

size_t ContentLength(const std::string& head) {
  const std::string value = HeaderValue(head, "content-length:");
  return value.empty() ? 0 : std::stoul(value);
}

bool IsChunked(const std::string& head) {
  return HeaderValue(head, "transfer-encoding:").find("chunked") !=
         std::string::npos;
}

// Where a chunked body that starts at `pos` ends (after its last chunk and
// the blank line), or npos while it is incomplete.
size_t ChunkedBodyEnd(const std::string& data, size_t pos) {
  while (true) {
    const size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string::npos) return std::string::npos;
    const size_t size =
        std::stoul(data.substr(pos, lineEnd - pos), nullptr, 16);
    if (size == 0) {
      return data.compare(lineEnd + 2, 2, "\r\n") == 0 ? lineEnd + 4
                                                       : std::string::npos;
    }
    // Skips the size line's CRLF, the data and the data's CRLF. For "5\r\nhello\r\n0\r\n\r\n" from
    // 0, lineEnd is 1 and pos becomes 10; the zero chunk's line then ends at 11, and 15 is
    // returned.
    pos = lineEnd + 2 + size + 2;
    if (pos > data.size()) return std::string::npos;
  }
}

}  // namespace

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  listenFd_ = NewTcpSocket();
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = BindLoopback(listenFd_);
  if (listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
  // Started last: the socket already listens, and mutex_ and requests_, declared after thread_,
  // are constructed before serve can use them.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Joined before the close, as serve still polls listenFd_. The join also waits for a running
  // behaviour to return.
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve() {
  while (!stopping_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, kPollMillis) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    behaviour_(fd, *this);
    close(fd);
    // Raised after the close, so a test that sees the count knows the descriptor is already
    // closed.
    ++closed_;
  }
}

size_t RawServer::ContentLengthOf(const std::string& head) {
  return ContentLength(head);
}

size_t RawServer::peekThrough(int fd, const char* terminator) {
  // Peeks until the terminator is in; nothing is taken off the connection.
  std::string peeked(65536, '\0');
  while (!stopping_) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kPollMillis) <= 0) continue;
    const ssize_t got = recv(fd, peeked.data(), peeked.size(), MSG_PEEK);
    if (got <= 0) return 0;
    const size_t end = std::string_view(peeked.data(), static_cast<size_t>(got))
                           .find(terminator);
    if (end != std::string::npos) return end + std::strlen(terminator);
    // Every peek starts again at the first unread byte, so a full buffer without the terminator
    // must grow before it can show more.
    if (static_cast<size_t>(got) == peeked.size()) {
      peeked.resize(peeked.size() * 2);
    }
  }
  return 0;
}

std::string RawServer::peekPath(int fd) {
  const size_t lineSize = peekThrough(fd, "\r\n");
  if (lineSize == 0) return {};
  std::string line(lineSize, '\0');
  recv(fd, line.data(), line.size(), MSG_PEEK);
  return PathOf(line);
}

std::string RawServer::readHead(int fd) {
  const size_t headSize = peekThrough(fd, "\r\n\r\n");
  if (headSize == 0) return {};
  std::string head(headSize, '\0');
  // peekThrough has seen all these bytes arrive, so this takes exactly the head and leaves the
  // body for discard.
  if (recv(fd, head.data(), head.size(), MSG_WAITALL) !=
      static_cast<ssize_t>(head.size())) {
    return {};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(head);
  return head;
}

bool RawServer::discard(int fd, size_t size) {
  char buffer[65536];
  while (size > 0 && !stopping_) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kPollMillis) <= 0) continue;
    // Capped at what is left, so bytes after the discarded ones stay on the connection.
    const ssize_t got = recv(fd, buffer, std::min(size, sizeof buffer), 0);
    if (got <= 0) return false;
    size -= static_cast<size_t>(got);
  }
  return size == 0;
}

// Each call starts with empty data and takes whatever has arrived, so bytes already received
// behind a request are returned with it, not kept for the next call.
std::string RawServer::readRequest(int fd) {
  std::string data;
  size_t headEnd = std::string::npos;
  size_t wanted = 0;
  bool chunked = false;
  char buffer[65536];
  while (!stopping_) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // The 2 keeps the last header line's CRLF, which HeaderValue needs to find the end of the
        // value.
        const std::string head = data.substr(0, headEnd + 2);
        chunked = IsChunked(head);
        // With headEnd 34 and Content-Length 5, wanted is 43. A chunked body's end is unknown yet,
        // and npos makes the final size check reject it if stopping_ ends the loop early.
        wanted =
            chunked ? std::string::npos : headEnd + 4 + ContentLength(head);
      }
    }
    if (headEnd != std::string::npos && chunked) {
      const size_t end = ChunkedBodyEnd(data, headEnd + 4);
      if (end != std::string::npos) {
        wanted = end;
        break;
      }
    } else if (headEnd != std::string::npos && data.size() >= wanted) {
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kPollMillis) <= 0) continue;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    data.append(buffer, static_cast<size_t>(got));
  }
  if (headEnd == std::string::npos || data.size() < wanted) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(data);
  return data;
}

bool RawServer::SendAll(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t RawServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

RawServer::Behaviour RawServer::AnswerOk(std::string body) {
  return [body = std::move(body)](int fd, RawServer& server) {
    // Runs until the peer closes or the server stops; meanwhile further connections wait in the
    // listen queue.
    while (!server.readRequest(fd).empty()) {
      SendAll(fd, Answer(200, body));
    }
  };
}

IdlePort::IdlePort(bool listening) {
  fd_ = NewTcpSocket();
  port_ = BindLoopback(fd_);
  if (listening && listen(fd_, 16) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    close(fd_);
    throw std::runtime_error("listen failed");
  }
}

IdlePort::~IdlePort() { close(fd_); }

bool AcceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // This is a real connection: a RawServer on the port would count it and run its behaviour on it.
  const bool connected =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

}  // namespace TarvoTest

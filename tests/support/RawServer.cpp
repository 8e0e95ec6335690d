#include "RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace TarvoTest {
namespace {

constexpr int kPollMillis = 50;

// A TCP socket bound to an ephemeral port on 127.0.0.1; returns the port.
int BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind on loopback failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int NewTcpSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

size_t ContentLength(const std::string& head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    static constexpr char kName[] = "content-length:";
    if (strncasecmp(head.c_str() + pos, kName, sizeof kName - 1) == 0) {
      return std::stoul(head.substr(pos + sizeof kName - 1));
    }
  }
  return 0;
}

}  // namespace

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  listenFd_ = NewTcpSocket();
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = BindLoopback(listenFd_);
  if (listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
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
  }
}

std::string RawServer::readRequest(int fd) {
  std::string data;
  size_t headEnd = std::string::npos;
  size_t wanted = 0;
  char buffer[65536];
  while (!stopping_) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        wanted = headEnd + 4 + ContentLength(data.substr(0, headEnd + 2));
      }
    }
    if (headEnd != std::string::npos && data.size() >= wanted) break;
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
    while (!server.readRequest(fd).empty()) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  };
}

IdlePort::IdlePort(bool listening) {
  fd_ = NewTcpSocket();
  port_ = BindLoopback(fd_);
  if (listening && listen(fd_, 16) != 0) {
    close(fd_);
    throw std::runtime_error("listen failed");
  }
}

IdlePort::~IdlePort() { close(fd_); }

}  // namespace TarvoTest

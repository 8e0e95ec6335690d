// SPDX-License-Identifier: MIT
// The misbehaving raw server: one way of going wrong for each request path.
#include "MisbehavingServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "RawHttp.h"

namespace TarvoTest {
namespace {

// The path of the request line "POST /path HTTP/1.1".
std::string PathOf(const std::string& request) {
  const size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

size_t NumberAfter(const std::string& path, const std::string& prefix) {
  return std::stoul(path.substr(prefix.size()));
}

std::string Answer(const std::string& extraHeaders, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Announces `announced` bytes and sends the first `sent` of them; its
// header lines end in `lineEnd`.
bool SendSized(int fd, size_t announced, size_t sent,
               const std::string& lineEnd = "\r\n") {
  const std::string head = "HTTP/1.1 200 OK" + lineEnd +
                           "Content-Length: " + std::to_string(announced) +
                           lineEnd + lineEnd;
  return RawServer::SendAll(fd, head) &&
         StreamPattern(sent, [fd](const std::string& piece) {
           return RawServer::SendAll(fd, piece);
         });
}

// One chunk for each piece of the pattern.
void SendChunked(int fd, size_t size) {
  if (!RawServer::SendAll(
          fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  const bool sent = StreamPattern(size, [fd](const std::string& piece) {
    char sizeLine[32];
    const int length =
        snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size());
    return RawServer::SendAll(fd, sizeLine, static_cast<size_t>(length)) &&
           RawServer::SendAll(fd, piece) && RawServer::SendAll(fd, "\r\n", 2);
  });
  if (sent) RawServer::SendAll(fd, "0\r\n\r\n", 5);
}

}  // namespace

RawServer::Behaviour Misbehaving() {
  return [](int fd, RawServer& server) {
    while (true) {
      const std::string request = server.readRequest(fd);
      if (request.empty()) return;
      const std::string path = PathOf(request);
      if (path == "/good") {
        RawServer::SendAll(fd, Answer("", "good"));
      } else if (path == "/half") {
        RawServer::SendAll(fd,
                           "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                               std::string(50, 'h'));
        return;
      } else if (path == "/reset") {
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      } else if (path == "/garbage") {
        RawServer::SendAll(fd, "SSH-2.0-NotHttp what is this\r\n\r\n");
        return;
      } else if (path == "/drip") {
        const std::string answer =
            Answer("X-Pad: " + std::string(40, 'p') + "\r\n", "dripped");
        for (char byte : answer) {
          if (!RawServer::SendAll(fd, &byte, 1)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
      } else if (path == "/close-after") {
        RawServer::SendAll(fd, Answer("", "closing"));
        return;
      } else if (StartsWith(path, "/sized/")) {
        const size_t size = NumberAfter(path, "/sized/");
        if (!SendSized(fd, size, size)) return;
      } else if (StartsWith(path, "/sized-lf/")) {
        const size_t size = NumberAfter(path, "/sized-lf/");
        if (!SendSized(fd, size, size, "\n")) return;
      } else if (path == "/interim-announcing") {
        RawServer::SendAll(fd,
                           "HTTP/1.1 100 Continue\r\nContent-Length: "
                           "209715200\r\n\r\n" +
                               Answer("", "final"));
      } else if (StartsWith(path, "/announce/")) {
        SendSized(fd, NumberAfter(path, "/announce/"), size_t{64} << 10);
        return;
      } else if (StartsWith(path, "/chunked/")) {
        SendChunked(fd, NumberAfter(path, "/chunked/"));
      } else if (StartsWith(path, "/many-headers/")) {
        std::string headers;
        const size_t count = NumberAfter(path, "/many-headers/");
        for (size_t i = 0; i < count; ++i) {
          headers += "X-Header-" + std::to_string(i) + ": value\r\n";
        }
        RawServer::SendAll(fd, Answer(headers, "many"));
      } else if (StartsWith(path, "/long-header/")) {
        const size_t size = NumberAfter(path, "/long-header/");
        RawServer::SendAll(
            fd, Answer("X-Long: " + std::string(size, 'l') + "\r\n", "long"));
      } else {
        RawServer::SendAll(
            fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
    }
  };
}

}  // namespace TarvoTest

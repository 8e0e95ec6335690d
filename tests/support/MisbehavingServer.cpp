// SPDX-License-Identifier: MIT
// The misbehaving raw server: one way of going wrong for each request path.
#include "MisbehavingServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "RawHttp.h"

namespace TarvoTest {
namespace {

// Serves raw connections whose answers go wrong in a way the request path selects. Misbehaving
// returns a loop that peeks at the path, reads as much of the request as that path calls for, and
// writes the answer. A branch that reaches the end of the loop keeps the connection for the next
// request, while one that returns gives it up. The helpers take sizes from the path and stream the
// pattern, stopping at the first send that fails.
size_t NumberAfter(const std::string& path, const std::string& prefix) {
  return std::stoul(path.substr(prefix.size()));
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Announces `announced` bytes and sends the first `sent` of them.
bool SendSized(int fd, size_t announced, size_t sent,
               LineEnd lineEnd = LineEnd::kCrLf) {
  // With sent below announced the client is left waiting for bytes that do not come; a failed head
  // skips the body.
  return RawServer::SendAll(fd, AnswerHead(200, announced, {}, lineEnd)) &&
         StreamPattern(sent, [fd](const std::string& piece) {
           return RawServer::SendAll(fd, piece);
         });
}

// One chunk for each piece of the pattern. The head is written here: the
// builder frames its answers by Content-Length.
void SendChunked(int fd, size_t size) {
  if (!RawServer::SendAll(
          fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  const bool sent = StreamPattern(size, [fd](const std::string& piece) {
    char sizeLine[32];
    // Chunk sizes are written in hexadecimal: a piece of 65536 bytes is preceded by "10000".
    const int length =
        snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size());
    return RawServer::SendAll(fd, sizeLine, static_cast<size_t>(length)) &&
           RawServer::SendAll(fd, piece) && RawServer::SendAll(fd, "\r\n", 2);
  });
  // The zero-length chunk marks the end of the body, so it is sent after the whole pattern has
  // gone out.
  if (sent) RawServer::SendAll(fd, "0\r\n\r\n", 5);
}

}  // namespace

// The lambda captures nothing, so connections share no state through it.
RawServer::Behaviour Misbehaving() {
  return [](int fd, RawServer& server) {
    while (true) {
      // The path decides how much of the request is read, so it is peeked at
      // first.
      const std::string path = server.peekPath(fd);
      if (path.empty()) return;
      if (path == "/early-answer" || path == "/continue") {
        // Takes the head and leaves the body on the socket. Both branches must discard exactly
        // bodySize bytes, or the next peekPath would read body bytes as a request line.
        const std::string head = server.readHead(fd);
        if (head.empty()) return;
        const size_t bodySize = RawServer::ContentLengthOf(head);
        if (path == "/early-answer") {
          // The answer goes out before the body is read, the reverse of the usual order.
          if (!RawServer::SendAll(fd, Answer(200, "early")) ||
              !server.discard(fd, bodySize)) {
            return;
          }
        } else {
          // The line ends on both sides make this match the whole header line, in this exact
          // spelling. A client that did not ask gets no interim answer.
          const bool asked =
              head.find("\r\nExpect: 100-continue\r\n") != std::string::npos;
          if ((asked &&
               !RawServer::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) ||
              !server.discard(fd, bodySize) ||
              !RawServer::SendAll(fd, Answer(200, "continued"))) {
            return;
          }
        }
        // The request is already consumed, so readRequest must not run for it.
        continue;
      }
      const std::string request = server.readRequest(fd);
      if (request.empty()) return;
      if (path == "/good") {
        RawServer::SendAll(fd, Answer(200, "good"));
      } else if (path == "/half") {
        RawServer::SendAll(fd, AnswerHead(200, 100) + std::string(50, 'h'));
        return;
      } else if (path == "/reset") {
        // Lingering switched on with a time of zero makes the close send a reset instead of an
        // orderly end, so it is set before returning.
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      } else if (path == "/garbage") {
        RawServer::SendAll(fd, "SSH-2.0-NotHttp what is this\r\n\r\n");
        return;
      } else if (path == "/drip") {
        const std::string answer =
            Answer(200, "dripped", {"X-Pad: " + std::string(40, 'p')});
        // At 300 ms a byte, the 47 characters of the X-Pad line alone add 14.1 seconds.
        for (char byte : answer) {
          if (!RawServer::SendAll(fd, &byte, 1)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
      } else if (path == "/close-after") {
        RawServer::SendAll(fd, Answer(200, "closing"));
        return;
      } else if (StartsWith(path, "/sized/")) {
        const size_t size = NumberAfter(path, "/sized/");
        if (!SendSized(fd, size, size)) return;
      } else if (StartsWith(path, "/sized-lf/")) {
        const size_t size = NumberAfter(path, "/sized-lf/");
        if (!SendSized(fd, size, size, LineEnd::kLf)) return;
      } else if (path == "/interim-announcing") {
        // A 100 answer has no body whatever length it announces, so the final answer follows its
        // head directly.
        RawServer::SendAll(
            fd, AnswerHead(100, size_t{200} << 20) + Answer(200, "final"));
      } else if (StartsWith(path, "/announce/")) {
        // Sends 64 KiB whatever N is: for N = 1048576, 983040 bytes stay missing. Returning then
        // cuts the answer short.
        SendSized(fd, NumberAfter(path, "/announce/"), size_t{64} << 10);
        return;
      } else if (StartsWith(path, "/chunked/")) {
        SendChunked(fd, NumberAfter(path, "/chunked/"));
      } else if (StartsWith(path, "/many-headers/")) {
        std::vector<std::string> headers;
        const size_t count = NumberAfter(path, "/many-headers/");
        for (size_t i = 0; i < count; ++i) {
          headers.push_back("X-Header-" + std::to_string(i) + ": value");
        }
        RawServer::SendAll(fd, Answer(200, "many", headers));
      } else if (StartsWith(path, "/long-header/")) {
        const size_t size = NumberAfter(path, "/long-header/");
        RawServer::SendAll(
            fd, Answer(200, "long", {"X-Long: " + std::string(size, 'l')}));
      } else if (path == "/http10") {
        // Written by hand for its HTTP/1.0 status line; the length 6 must match "one-oh".
        RawServer::SendAll(fd,
                           "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                           "Content-Length: 6\r\n\r\none-oh");
      } else if (path == "/endless") {
        // Neither a length nor chunking is given, so the body lasts until the connection closes.
        if (!RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
        const std::string piece = PatternBytes(size_t{64} << 10);
        // Repeats the same 64 KiB piece until a send fails, which is how the loop ends once the
        // client has gone.
        while (RawServer::SendAll(fd, piece)) {
        }
        return;
      } else {
        RawServer::SendAll(fd, Answer(404, ""));
      }
    }
  };
}

}  // namespace TarvoTest

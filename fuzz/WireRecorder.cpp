// SPDX-License-Identifier: MIT
// The fuzz targets' recorder: a strict HTTP/1.1 request reader and its server.
#include "WireRecorder.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "support/RawHttp.h"

namespace TarvoFuzz {
namespace {

using Clock = std::chrono::steady_clock;

// A request whose bytes stop coming for this long is given up as incomplete;
// it is longer than the client's own time limit.
constexpr auto kStall = std::chrono::milliseconds(3500);

// Appends what fd has to `pending`, waiting until `deadline`; false when the
// peer closed or the deadline passed with nothing new.
bool ReadMore(int fd, std::string& pending, Clock::time_point deadline) {
  // Waits in slices of at most 20 ms, so a poll that times out or fails only leads back to the
  // deadline check. One successful recv ends the call; callers loop until they have enough.
  while (Clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0) continue;
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<size_t>(got));
    return true;
  }
  return false;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

bool ParseDecimal(const std::string& text, size_t& value) {
  // At most 18 digits keeps the value below 10^18, so the sum cannot overflow a 64-bit size_t.
  // Signs and inner spaces fail the digit test.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

bool ParseHex(const std::string& text, size_t& value) {
  // Fifteen hex digits stay below 2^60, which leaves room for the caller's size + 2. A chunk
  // extension such as "5;a=b" is refused at the semicolon.
  if (text.empty() || text.size() > 15) return false;
  value = 0;
  for (const char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<size_t>(digit);
  }
  return true;
}

// The text before the first CR LF at or after `pos` of `pending`, reading
// more as needed; false when it does not arrive.
bool ReadLine(int fd, std::string& pending, size_t& pos, std::string& line) {
  // One deadline covers the whole line; bytes that trickle in do not extend it.
  const auto deadline = Clock::now() + kStall;
  size_t end;
  // Searching again from pos finds a CR LF whose two bytes came in separate reads.
  while ((end = pending.find("\r\n", pos)) == std::string::npos) {
    if (!ReadMore(fd, pending, deadline)) return false;
  }
  line = pending.substr(pos, end - pos);
  pos = end + 2;
  return true;
}

// Leaves pos to the caller, which must keep it within pending: past the end, the unsigned
// subtraction would wrap and pass for enough bytes.
bool ReadBytes(int fd, std::string& pending, size_t pos, size_t count) {
  const auto deadline = Clock::now() + kStall;
  while (pending.size() - pos < count) {
    if (!ReadMore(fd, pending, deadline)) return false;
  }
  return true;
}

// Reads one request from the start of `pending` (and from fd), strictly:
// Content-Length must be one decimal, chunked must be well formed. Consumes
// what it read from `pending`; false when the peer closed before a request
// began.
bool ReadRequest(int fd, std::string& pending, Received& request) {
  size_t pos = 0;
  std::string line;
  // Bytes left over from the previous request start this one without a wait. Otherwise an idle
  // connection is given 350 s (100 times 3.5 s) to begin.
  if (pending.empty() && !ReadMore(fd, pending, Clock::now() + kStall * 100)) {
    return false;
  }
  // Returns true for errors too, so that serve records the broken request. raw is cut at pos,
  // which is why the cut-off paths first move pos to the end of pending.
  auto finish = [&](const char* error) {
    request.error = error;
    request.raw = pending.substr(0, pos);
    pending.erase(0, pos);
    return true;
  };
  if (!ReadLine(fd, pending, pos, request.requestLine)) {
    pos = pending.size();
    return finish("no request line");
  }
  bool expectContinue = false;
  size_t contentLength = 0;
  bool lengthValid = true;
  while (true) {
    if (!ReadLine(fd, pending, pos, line)) {
      pos = pending.size();
      return finish("head cut off");
    }
    if (line.empty()) break;
    request.headerLines.push_back(line);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name is not trimmed, so "Content-Length : 5" does not count as a length.
    const std::string name = line.substr(0, colon);
    const std::string value = Trimmed(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "content-length")) {
      ++request.contentLengthLines;
      size_t length = 0;
      // Repeated lengths must agree: 5 and 5 pass, 5 and 6 do not. lengthValid never returns to
      // true, but the rest of the head is still read and recorded.
      if (!ParseDecimal(value, length) ||
          (request.contentLengthLines > 1 && length != contentLength)) {
        lengthValid = false;
      }
      contentLength = length;
    } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
      request.chunked = EqualsIgnoringCase(value, "chunked");
      if (!request.chunked) lengthValid = false;
    } else if (EqualsIgnoringCase(name, "expect")) {
      expectContinue = EqualsIgnoringCase(value, "100-continue");
    }
  }
  if (!lengthValid || (request.chunked && request.contentLengthLines > 0)) {
    return finish("framing announced is invalid or ambiguous");
  }
  // Sent before the body is read, since the client may hold the body back until it sees this.
  if (expectContinue) {
    TarvoTest::RawServer::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Without a Content-Length the count is 0, so the request completes at once with an empty body.
  if (!request.chunked) {
    if (!ReadBytes(fd, pending, pos, contentLength)) {
      pos = pending.size();
      return finish("body shorter than its Content-Length");
    }
    request.body = pending.substr(pos, contentLength);
    pos += contentLength;
    request.complete = true;
    return finish("");
  }
  while (true) {
    if (!ReadLine(fd, pending, pos, line)) {
      pos = pending.size();
      return finish("chunk size cut off");
    }
    size_t size = 0;
    if (!ParseHex(line, size)) return finish("chunk size not hexadecimal");
    if (size == 0) break;
    // The 2 is the CR LF after the data. For "4\r\nabcd\r\n", pos stands at "a": six bytes are
    // awaited, four go to the body, and pos moves on by six.
    if (!ReadBytes(fd, pending, pos, size + 2)) {
      pos = pending.size();
      return finish("chunk cut off");
    }
    request.body.append(pending, pos, size);
    if (pending.compare(pos + size, 2, "\r\n") != 0) {
      pos += size;
      return finish("chunk not followed by CR LF");
    }
    pos += size + 2;
  }
  // Trailers, then the blank line.
  while (true) {
    // Trailer lines are kept in raw only, not in headerLines.
    if (!ReadLine(fd, pending, pos, line)) {
      pos = pending.size();
      return finish("chunked body not closed");
    }
    if (line.empty()) break;
  }
  request.complete = true;
  return finish("");
}

}  // namespace

std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // A backslash in the input becomes \x5c below, so this \n can only mean a real line feed.
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// server_ is the last member, so mutex_ and received_ exist before it is built and outlive it.
WireRecorder::WireRecorder()
    : server_([this](int fd, TarvoTest::RawServer&) { serve(fd); }) {}

void WireRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

std::vector<Received> WireRecorder::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void WireRecorder::serve(int fd) {
  // Kept for the whole connection, since one read may bring in the start of the next request.
  std::string pending;
  while (true) {
    Received request;
    if (!ReadRequest(fd, pending, request)) return;
    size_t number = 0;
    {
      // Recording and numbering share one lock, so concurrent connections get distinct numbers.
      // The request is recorded before its answer goes out, so a client that has the answer finds
      // it in received(). The lock is released before sending.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(request);
      number = received_.size();
    }
    // An incomplete request gets no final answer and ends the connection, as where the next one
    // would start is unknown.
    if (!request.complete) return;
    TarvoTest::RawServer::SendAll(fd,
                                  TarvoTest::Answer(200, AnswerBody(number)));
  }
}

}  // namespace TarvoFuzz

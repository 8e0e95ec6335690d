// SPDX-License-Identifier: MIT
// The raw-HTTP toolkit: request paths, answer bytes, the body pattern.
#include "RawHttp.h"

#include <algorithm>
#include <stdexcept>

namespace TarvoTest {
namespace {

const char* ReasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      throw std::invalid_argument("no reason phrase for status " +
                                  std::to_string(status));
  }
}

}  // namespace

std::string PathOf(const std::string& request) {
  const size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

std::string AnswerHead(int status, size_t contentLength,
                       const std::vector<std::string>& extraLines,
                       LineEnd lineEnd) {
  const std::string end = lineEnd == LineEnd::kCrLf ? "\r\n" : "\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     ReasonOf(status) + end +
                     "Content-Length: " + std::to_string(contentLength) + end;
  for (const std::string& line : extraLines) head += line + end;
  return head + end;
}

std::string Answer(int status, const std::string& body,
                   const std::vector<std::string>& extraLines) {
  return AnswerHead(status, body.size(), extraLines) + body;
}

char PatternByte(size_t i) {
  return static_cast<char>((i * 31 + i / 65536) % 256);
}

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

bool StreamPattern(size_t size,
                   const std::function<bool(const std::string& piece)>& send) {
  constexpr size_t kPiece = size_t{64} << 10;
  std::string piece;
  for (size_t at = 0; at < size; at += kPiece) {
    piece.resize(std::min(kPiece, size - at));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternByte(at + i);
    if (!send(piece)) return false;
  }
  return true;
}

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// The raw-HTTP toolkit: request paths, answer bytes, the body pattern.
#include "RawHttp.h"

#include <algorithm>
#include <cstring>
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
    case 413:
      return "Payload Too Large";
    default:
      throw std::invalid_argument("no reason phrase for status " +
                                  std::to_string(status));
  }
}

// The pattern is made 64 KiB at a time. Within one such block a byte equals
// the one 256 before it (31 * 256 is a multiple of 256), so a block is its
// first 256 bytes copied over: a byte-by-byte fill of a large body would
// take seconds in a build without optimisation, and a server that slow makes
// the posts it answers run into their time limit.
constexpr size_t kPatternBlock = size_t{64} << 10;

void FillPattern(char* out, size_t from, size_t size) {
  while (size > 0) {
    const size_t inBlock = std::min(size, kPatternBlock - from % kPatternBlock);
    const size_t computed = std::min(inBlock, size_t{256});
    for (size_t i = 0; i < computed; ++i) out[i] = PatternByte(from + i);
    for (size_t done = computed; done < inBlock;) {
      const size_t copied = std::min(done, inBlock - done);
      std::memcpy(out + done, out, copied);
      done += copied;
    }
    out += inBlock;
    from += inBlock;
    size -= inBlock;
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
  FillPattern(bytes.data(), 0, size);
  return bytes;
}

bool StreamPattern(size_t size,
                   const std::function<bool(const std::string& piece)>& send) {
  std::string piece;
  for (size_t at = 0; at < size; at += kPatternBlock) {
    piece.resize(std::min(kPatternBlock, size - at));
    FillPattern(piece.data(), at, piece.size());
    if (!send(piece)) return false;
  }
  return true;
}

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// The raw-HTTP toolkit: the body pattern.
#include "RawHttp.h"

#include <algorithm>

namespace TarvoTest {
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

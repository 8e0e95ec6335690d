// SPDX-License-Identifier: MIT
// The raw-HTTP toolkit of the test servers: the one byte pattern that large
// bodies are made of.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace TarvoTest {

// Byte i of the pattern. It takes every byte value, and each byte differs
// from the one 64 KiB further on, so that a piece of a body lost or repeated
// on the way shows.
char PatternByte(size_t i);
// The first `size` bytes of the pattern.
std::string PatternBytes(size_t size);
// Hands the first `size` bytes of the pattern to `send` in pieces of 64 KiB
// (the last one shorter), so that bodies of any size can be sent without
// being held; stops and returns false as soon as `send` returns false.
bool StreamPattern(size_t size,
                   const std::function<bool(const std::string& piece)>& send);

}  // namespace TarvoTest

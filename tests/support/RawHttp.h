// SPDX-License-Identifier: MIT
// The raw-HTTP toolkit of the test servers: the path of a request, the bytes
// of an answer, and the one byte pattern that large bodies are made of.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace TarvoTest {

// The path of a request, from its request line "POST /path HTTP/1.1".
std::string PathOf(const std::string& request);

// How the lines of an answer's head end.
enum class LineEnd { kCrLf, kLf };

// The head of an HTTP/1.1 answer: the status line ("HTTP/1.1 200 OK"), a
// "Content-Length: contentLength" line, the extra header lines as given
// (without their line ends) and the blank line. The status is one of 100,
// 200, 400, 404 and 413; any other throws std::invalid_argument.
std::string AnswerHead(int status, size_t contentLength,
                       const std::vector<std::string>& extraLines = {},
                       LineEnd lineEnd = LineEnd::kCrLf);
// A whole answer: the head that announces body's length, then body.
std::string Answer(int status, const std::string& body,
                   const std::vector<std::string>& extraLines = {});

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

// SPDX-License-Identifier: MIT
// The raw-HTTP toolkit the test servers share: the bytes it makes are the
// ones its header promises, since the suites compare against them.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/RawHttp.h"

namespace {

using TarvoTest::Answer;
using TarvoTest::AnswerHead;
using TarvoTest::LineEnd;
using TarvoTest::PatternByte;
using TarvoTest::PatternBytes;
using TarvoTest::StreamPattern;

constexpr size_t kPiece = size_t{64} << 10;

TEST(RawHttp, PathIsTheRequestTargetOfTheRequestLine) {
  const struct {
    const char* request;
    const char* path;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "/"},
      {"POST /sized/65536 HTTP/1.1\r\n\r\n", "/sized/65536"},
      {"POST /echo/a?b=c HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/echo/a?b=c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarvoTest::PathOf(c.request), c.path) << c.request;
  }
}

TEST(RawHttp, AnswersCarryTheirStatusLengthAndExtraLinesInOrder) {
  const struct {
    const char* name;
    std::string made;
    std::string expected;
  } cases[] = {
      {"200 with a body", Answer(200, "good"),
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"},
      {"404 without one", Answer(404, ""),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"400", Answer(400, ""),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"extra lines after the length", Answer(200, "x", {"A: 1", "B: 2"}),
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nA: 1\r\nB: 2\r\n\r\nx"},
      {"a head that announces what is not sent", AnswerHead(100, 209715200),
       "HTTP/1.1 100 Continue\r\nContent-Length: 209715200\r\n\r\n"},
      {"LF alone", AnswerHead(200, 5, {"A: 1"}, LineEnd::kLf),
       "HTTP/1.1 200 OK\nContent-Length: 5\nA: 1\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.made, c.expected) << c.name;
  EXPECT_THROW(Answer(302, ""), std::invalid_argument);
}

// What a comparison with the pattern can catch: a wrong byte value, and a
// piece lost or repeated on the way.
TEST(RawHttp, PatternTakesEveryByteValueAndDiffersFromItself64KibOn) {
  std::array<bool, 256> seen{};
  for (const char byte : PatternBytes(256)) {
    seen[static_cast<unsigned char>(byte)] = true;
  }
  for (size_t value = 0; value < seen.size(); ++value) {
    EXPECT_TRUE(seen[value]) << value;
  }
  size_t alike = 0;
  for (size_t i = 0; i < 3 * kPiece; ++i) {
    if (PatternByte(i) == PatternByte(i + kPiece)) ++alike;
  }
  EXPECT_EQ(alike, 0u);
}

// The pattern's bodies are made in blocks, not byte by byte: each byte is
// still the one PatternByte gives.
TEST(RawHttp, PatternBytesAreEachPatternByte) {
  const std::string bytes = PatternBytes(3 * kPiece + 300);
  size_t wrong = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != PatternByte(i)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(RawHttp, StreamedPatternIsThePatternIn64KibPieces) {
  const size_t sizes[] = {0,      1,          kPiece - 1,
                          kPiece, kPiece + 1, 3 * kPiece + 17};
  for (const size_t size : sizes) {
    std::string streamed;
    std::vector<size_t> pieces;
    EXPECT_TRUE(StreamPattern(size, [&](const std::string& piece) {
      streamed += piece;
      pieces.push_back(piece.size());
      return true;
    })) << size;
    EXPECT_TRUE(streamed == PatternBytes(size)) << size;
    EXPECT_EQ(pieces.size(), (size + kPiece - 1) / kPiece) << size;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i], kPiece) << size << " piece " << i;
    }
  }
}

TEST(RawHttp, StreamingStopsAtTheFirstRefusedPiece) {
  int calls = 0;
  EXPECT_FALSE(StreamPattern(3 * kPiece,
                             [&](const std::string&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace

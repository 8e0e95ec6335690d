// SPDX-License-Identifier: MIT
// The time limit counts from the call of post, whatever the header map
// holds, and a request of any shape gets its outcome within it.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/PostOutcome.h"
#include "support/RawServer.h"
#include "support/TransportStandIns.h"

namespace {

using std::chrono::seconds;
using TarvoTest::Answered;
using TarvoTest::Headers;
using TarvoTest::Post;
using TarvoTest::RawServer;
using TarvoTest::TransferFailure;

// The limit of every post, and the most a post may run past it here: the
// time of getting going again after a loaded machine's scheduling.
constexpr seconds kLimit{3};
constexpr seconds kLeeway{1};

template <typename Duration>
long long Millis(Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration)
      .count();
}

Headers ManyHeaders(size_t count) {
  Headers headers;
  for (size_t i = 0; i < count; ++i) {
    headers.emplace("X" + std::to_string(i), "v");
  }
  return headers;
}

size_t LinesOfField(const std::string& request) {
  size_t lines = 0;
  for (size_t at = request.find("\r\nX"); at != std::string::npos;
       at = request.find("\r\nX", at + 2)) {
    ++lines;
  }
  return lines;
}

// Built line by line in time that grows with the count, not its square:
// 80,000 lines went out whole within the limit. (libcurl refuses a request
// head past 1 MiB as out of memory, so the lines are short.)
TEST(Bounds, ALargeHeaderMapIsSentWithinTheLimit) {
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  constexpr size_t kCount = 80000;
  const TarvoTest::PostOutcome outcome =
      Post(request, server.url("/"), "body", ManyHeaders(kCount));
  EXPECT_EQ(outcome, Answered(200, "ok"));
  EXPECT_LT(Millis(outcome.took), Millis(kLimit));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(LinesOfField(server.requests()[0]), kCount);
}

// Time spent before the transfer starts is taken from its limit: a post whose
// header lines took 2 s to build has 1 s left for a server that never
// answers, and one whose lines took past the limit fails at once without
// sending.
TEST(Bounds, TimeBeforeTheTransferCountsAgainstTheLimit) {
  const struct {
    const char* name;
    size_t lines;  // each takes 100 ms to build
  } cases[] = {
      {"2 s of 3 spent before", 20},
      {"3.5 s spent before", 35},
  };
  for (const auto& c : cases) {
    TarvoTest::SilentListener silent;
    Tarvo::Request request;
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port());
    TarvoTest::PostOutcome outcome;
    {
      TarvoTest::SlowSlistAppends slow(100);
      outcome = Post(request, url, "body", ManyHeaders(c.lines));
    }
    EXPECT_EQ(outcome, TransferFailure(CURLE_OPERATION_TIMEDOUT)) << c.name;
    const auto spent = std::chrono::milliseconds(100) * c.lines;
    EXPECT_LT(
        Millis(outcome.took),
        Millis(std::max<std::chrono::nanoseconds>(kLimit, spent) + kLeeway))
        << c.name;
  }
}

// A request head of any size libcurl sends goes out whole and gets its
// answer, with an empty body as with one byte.
TEST(Bounds, LargeRequestHeadsGetTheirAnswers) {
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  const struct {
    const char* name;
    size_t headerKib;
    std::string body;
  } cases[] = {
      {"128 KiB, empty body", 128, ""},
      {"900 KiB, empty body", 900, ""},
      {"128 KiB, one byte", 128, "b"},
      {"32 KiB, empty body", 32, ""},
  };
  for (const auto& c : cases) {
    Headers headers;
    const std::string value(1000, 'v');
    for (size_t i = 0; i < c.headerKib * 1024 / value.size(); ++i) {
      headers.emplace("X" + std::to_string(i), value);
    }
    EXPECT_EQ(Post(request, server.url("/"), c.body, headers),
              Answered(200, "ok"))
        << c.name;
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Whatever a server or a caller does, post returns or throws within its
// limit, the Request stays usable and nothing crashes.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "support/MisbehavingServer.h"
#include "support/RawServer.h"
#include "support/Sanitizers.h"
#include "support/TransferFailure.h"

namespace {

using Clock = std::chrono::steady_clock;
using TarvoTest::IsTransferFailureText;
using TarvoTest::RawServer;

// 100 MiB; under the sanitizers, which make every byte copied many times
// dearer, 16 MiB, so that the transfer still fits the 3-second limit on a
// loaded machine.
constexpr size_t kHugeBody = TARVO_TEST_SANITIZED ? 16u << 20 : 100u << 20;

// A chunked answer of 64 MiB; 16 MiB under the sanitizers, for the same
// reason (ThreadSanitizer took longer than the limit for 64 MiB while other
// tests ran beside it).
constexpr size_t kHugeAnswer = TARVO_TEST_SANITIZED ? 16u << 20 : 64u << 20;

// The 3-second limit and a margin for a loaded machine.
constexpr auto kLimitWithMargin = std::chrono::milliseconds(4500);

struct Outcome {
  bool answered = false;
  long code = 0;
  std::string body;
  std::string failure;  // the std::logic_error's text
  Clock::duration took{};
};

Outcome PostAndTime(
    Tarvo::Request& request, const std::string& url,
    const std::string& body = "",
    const std::unordered_map<std::string, std::string>& headers = {}) {
  Outcome outcome;
  const auto start = Clock::now();
  try {
    Tarvo::Response response = request.post(url, body, headers);
    outcome.answered = true;
    outcome.code = response.httpCode();
    outcome.body = std::move(response.getContent());
  } catch (const std::logic_error& e) {
    outcome.failure = e.what();
  }
  outcome.took = Clock::now() - start;
  return outcome;
}

TEST(Reliability, MisbehavingServersEndInTimeAndTheRequestRecovers) {
  RawServer server(TarvoTest::Misbehaving());
  const struct {
    std::string path;
    bool answered;  // else a transfer failure
    std::string body;
  } cases[] = {
      {"/half", false, ""},
      {"/reset", false, ""},
      {"/garbage", false, ""},
      {"/drip", false, ""},
      {"/close-after", true, "closing"},
      {"/chunked/" + std::to_string(kHugeAnswer), true,
       TarvoTest::RawPattern(kHugeAnswer)},
      {"/many-headers/10000", true, "many"},
      {"/long-header/99000", true, "long"},
      {"/long-header/1000000", false, ""},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    const Outcome outcome = PostAndTime(request, server.url(c.path));
    EXPECT_LT(outcome.took, kLimitWithMargin) << c.path;
    EXPECT_EQ(outcome.answered, c.answered)
        << c.path << ": " << outcome.failure;
    if (c.answered) {
      EXPECT_EQ(outcome.code, 200) << c.path;
      EXPECT_EQ(outcome.body.size(), c.body.size()) << c.path;
      EXPECT_TRUE(outcome.body == c.body) << c.path;
    } else {
      EXPECT_TRUE(IsTransferFailureText(outcome.failure))
          << c.path << ": " << outcome.failure;
    }
    const Outcome next = PostAndTime(request, server.url("/good"));
    EXPECT_TRUE(next.answered) << "after " << c.path << ": " << next.failure;
    EXPECT_EQ(next.body, "good") << "after " << c.path;
  }
}

TEST(Reliability, BadInputGetsAClearOutcome) {
  RawServer server(RawServer::AnswerOk("fine"));
  const std::string base = server.url("");
  std::unordered_map<std::string, std::string> thousand;
  for (int i = 0; i < 1000; ++i) {
    thousand["X-Field-" + std::to_string(i)] = std::to_string(i);
  }
  enum Expect { kAnswer, kTransferFailure, kPrecondition };
  const struct {
    const char* name;
    std::string url;
    std::unordered_map<std::string, std::string> headers;
    std::string body;
    Expect expect;
  } cases[] = {
      {"blank in the path", base + "/a b", {}, "", kTransferFailure},
      {"blank in the host", "http://127.0.0.1 :1/", {}, "", kTransferFailure},
      {"control byte",
       base + "/a\x01"
              "b",
       {},
       "",
       kTransferFailure},
      {"DEL byte", base + "/a\x7f", {}, "", kTransferFailure},
      // Cut at the NUL, this URL would name another resource.
      {"NUL byte", base + std::string("/a\0b", 4), {}, "", kTransferFailure},
      {"line break", base + "/a\r\nX-Evil: 1", {}, "", kTransferFailure},
      {"64 KiB URL",
       base + "/" + std::string(size_t{64} << 10, 'u'),
       {},
       "",
       kAnswer},
      {"no host", "http:///path", {}, "", kTransferFailure},
      {"port out of range",
       "http://127.0.0.1:99999/",
       {},
       "",
       kTransferFailure},
      {"unknown host",
       "http://tarvo-no-such-host.invalid/",
       {},
       "",
       kTransferFailure},
      {"1,000 headers", base + "/", thousand, "", kAnswer},
      {"64 KiB header value",
       base + "/",
       {{"X-Big", std::string(64 << 10, 'v')}},
       "",
       kAnswer},
      // More than libcurl builds a request head of.
      {"1 MiB header value",
       base + "/",
       {{"X-Big", std::string(1 << 20, 'v')}},
       "",
       kTransferFailure},
      {"huge body",
       base + "/",
       {{"Expect", ""}},
       std::string(kHugeBody, 'b'),
       kAnswer},
      {"header with a colon in its name",
       base + "/",
       {{"A:B", "1"}},
       "",
       kPrecondition},
      {"URL in capitals", "HTTP://127.0.0.1/", {}, "", kPrecondition},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    const size_t before = server.requestCount();
    Outcome outcome;
    bool precondition = false;
    try {
      outcome = PostAndTime(request, c.url, c.body, c.headers);
    } catch (const char*) {
      precondition = true;
    }
    EXPECT_LT(outcome.took, kLimitWithMargin) << c.name;
    switch (c.expect) {
      case kAnswer:
        EXPECT_TRUE(outcome.answered) << c.name << ": " << outcome.failure;
        EXPECT_EQ(outcome.body, "fine") << c.name;
        ASSERT_EQ(server.requestCount(), before + 1) << c.name;
        break;
      case kTransferFailure:
        EXPECT_TRUE(IsTransferFailureText(outcome.failure))
            << c.name << ": " << outcome.failure;
        EXPECT_EQ(server.requestCount(), before) << c.name;
        break;
      case kPrecondition:
        EXPECT_TRUE(precondition) << c.name;
        break;
    }
    EXPECT_EQ(PostAndTime(request, server.url("/after")).body, "fine")
        << "after " << c.name;
  }
  // The huge body arrived whole.
  bool found = false;
  for (const auto& raw : server.requests()) {
    const size_t end = raw.find("\r\n\r\n");
    if (raw.size() - end - 4 == kHugeBody) {
      found = raw.compare(end + 4, std::string::npos,
                          std::string(kHugeBody, 'b')) == 0;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace

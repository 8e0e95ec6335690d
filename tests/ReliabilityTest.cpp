// SPDX-License-Identifier: MIT
// Whatever a server or a caller does, post returns or throws within its
// limit, the Request stays usable and nothing crashes.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/MisbehavingServer.h"
#include "support/PostOutcome.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"
#include "support/Sanitizers.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::BareText;
using TarvoTest::LibcurlAtLeast;
using TarvoTest::Post;
using TarvoTest::PostOutcome;
using TarvoTest::RawServer;
using TarvoTest::TransferFailure;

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

// What libcurl makes of answers and requests past its limits changed between
// versions; measured on 7.76.1, 7.81.0, 7.88.1, 8.5.0, 8.14.1 and 8.21.0.
// 10,000 header lines: taken whole up to 8.5; refused as too large from 8.14
// (libcurl began to count them, 5,000 at most, in between).
PostOutcome TenThousandHeaderLines() {
  return LibcurlAtLeast(8, 14) ? TransferFailure(TarvoTest::kCurleTooLarge)
                               : Answered(200, "many");
}
// One header line of 1 MB, ten times CURL_MAX_HTTP_HEADER: out of memory, in
// libcurl's words, up to 8.5; too large from CURLE_TOO_LARGE (8.6) on.
PostOutcome OneMegabyteHeaderLine() {
  return TransferFailure(LibcurlAtLeast(8, 6) ? TarvoTest::kCurleTooLarge
                                              : CURLE_OUT_OF_MEMORY);
}
// A line that is not HTTP on a kept-alive connection: an HTTP/0.9 answer,
// which libcurl does not take, up to 8.5; a weird server reply from 8.14
// (libcurl stopped reading HTTP/0.9 on a reused connection in between).
PostOutcome NotHttpOnAReusedConnection() {
  return TransferFailure(LibcurlAtLeast(8, 14) ? CURLE_WEIRD_SERVER_REPLY
                                               : CURLE_UNSUPPORTED_PROTOCOL);
}
// A request head with a 1 MiB header value: past the 1 MiB that libcurl up
// to 8.5 builds a request head in (out of memory); sent as it is from 8.14.
PostOutcome OneMebibyteRequestHeader() {
  return LibcurlAtLeast(8, 14) ? Answered(200, "fine")
                               : TransferFailure(CURLE_OUT_OF_MEMORY);
}

TEST(Reliability, MisbehavingServersEndInTimeAndTheRequestRecovers) {
  RawServer server(TarvoTest::Misbehaving());
  const struct {
    std::string path;
    PostOutcome expected;
  } cases[] = {
      {"/half", TransferFailure(CURLE_PARTIAL_FILE)},
      {"/reset", TransferFailure(CURLE_RECV_ERROR)},
      // After "/good" on the same connection.
      {"/garbage", NotHttpOnAReusedConnection()},
      {"/drip", TransferFailure(CURLE_OPERATION_TIMEDOUT)},
      {"/close-after", Answered(200, "closing")},
      {"/chunked/" + std::to_string(kHugeAnswer),
       Answered(200, TarvoTest::PatternBytes(kHugeAnswer))},
      {"/many-headers/10000", TenThousandHeaderLines()},
      {"/long-header/99000", Answered(200, "long")},
      {"/long-header/1000000", OneMegabyteHeaderLine()},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    const PostOutcome outcome = Post(request, server.url(c.path), "");
    EXPECT_LT(outcome.took, kLimitWithMargin) << c.path;
    EXPECT_EQ(outcome, c.expected) << c.path;
    EXPECT_EQ(Post(request, server.url("/good"), ""), Answered(200, "good"))
        << "after " << c.path;
  }
}

TEST(Reliability, BadInputGetsAClearOutcome) {
  RawServer server(RawServer::AnswerOk("fine"));
  const std::string base = server.url("");
  TarvoTest::Headers thousand;
  for (int i = 0; i < 1000; ++i) {
    thousand["X-Field-" + std::to_string(i)] = std::to_string(i);
  }
  const PostOutcome fine = Answered(200, "fine");
  const PostOutcome malformed = TransferFailure(CURLE_URL_MALFORMAT);
  const struct {
    const char* name;
    std::string url;
    TarvoTest::Headers headers;
    std::string body;
    PostOutcome expected;
  } cases[] = {
      {"blank in the path", base + "/a b", {}, "", malformed},
      {"blank in the host", "http://127.0.0.1 :1/", {}, "", malformed},
      {"control byte",
       base + "/a\x01"
              "b",
       {},
       "",
       malformed},
      {"DEL byte", base + "/a\x7f", {}, "", malformed},
      // Cut at the NUL, this URL would name another resource.
      {"NUL byte", base + std::string("/a\0b", 4), {}, "", malformed},
      {"line break", base + "/a\r\nX-Evil: 1", {}, "", malformed},
      {"64 KiB URL",
       base + "/" + std::string(size_t{64} << 10, 'u'),
       {},
       "",
       fine},
      // libcurl takes "path" for the host.
      {"no host",
       "http:///path",
       {},
       "",
       TransferFailure(CURLE_COULDNT_RESOLVE_HOST)},
      {"port out of range", "http://127.0.0.1:99999/", {}, "", malformed},
      {"unknown host",
       "http://tarvo-no-such-host.invalid/",
       {},
       "",
       TransferFailure(CURLE_COULDNT_RESOLVE_HOST)},
      {"1,000 headers", base + "/", thousand, "", fine},
      {"64 KiB header value",
       base + "/",
       {{"X-Big", std::string(64 << 10, 'v')}},
       "",
       fine},
      {"1 MiB header value",
       base + "/",
       {{"X-Big", std::string(1 << 20, 'v')}},
       "",
       OneMebibyteRequestHeader()},
      {"huge body",
       base + "/",
       {{"Expect", ""}},
       std::string(kHugeBody, 'b'),
       fine},
      {"header with a colon in its name",
       base + "/",
       {{"A:B", "1"}},
       "",
       BareText("post error, header field is invalid!")},
      {"URL in capitals",
       "HTTP://127.0.0.1/",
       {},
       "",
       BareText("not http protocal find in the url!")},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    const size_t before = server.requestCount();
    const PostOutcome outcome = Post(request, c.url, c.body, c.headers);
    EXPECT_LT(outcome.took, kLimitWithMargin) << c.name;
    EXPECT_EQ(outcome, c.expected) << c.name;
    // Only an answered post reached the server.
    EXPECT_EQ(server.requestCount(), before + (outcome.answered() ? 1 : 0))
        << c.name;
    EXPECT_EQ(Post(request, server.url("/after"), ""), fine)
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

// SPDX-License-Identifier: MIT
// Kept-alive connections: a connection carries the next post only after an
// exchange that left it in step with the server, and ordinary exchanges keep
// theirs.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <string>

#include "support/MisbehavingServer.h"
#include "support/PostOutcome.h"
#include "support/RawServer.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::Headers;
using TarvoTest::Misbehaving;
using TarvoTest::Post;
using TarvoTest::PostOutcome;
using TarvoTest::RawServer;

// libcurl asks for "100 Continue" on its own before a body larger than this.
constexpr size_t kLargeBody = size_t{2} << 20;

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

bool AskedToContinue(const std::string& request) {
  return request.find("\r\nExpect: 100-continue\r\n") != std::string::npos;
}

TEST(ConnectionReuse, PostsAfterAnExchangeOutOfStepGetTheirOwnAnswers) {
  const struct {
    const char* name;
    const char* path;
    std::string body;
    Headers headers;
    PostOutcome first;
    bool asksToContinue;  // the first request says Expect: 100-continue
  } cases[] = {
      // The server reads the body it was promised, which never comes: the
      // next posts would be read as that body.
      {"final answer before a body over 1 MiB",
       "/early-answer",
       std::string(kLargeBody, 'b'),
       {},
       Answered(200, "early"),
       true},
      {"final answer before a body the host said it would wait to send",
       "/early-answer",
       std::string(4096, 'b'),
       {{"Expect", "100-continue"}},
       Answered(200, "early"),
       true},
      // libcurl would write the next request on the connection as HTTP/1.0.
      {"HTTP/1.0 answer that keeps the connection",
       "/http10",
       "body",
       {},
       Answered(200, "one-oh"),
       false},
      {"HTTP/1.0 answer that keeps the connection, chunked bodies",
       "/http10",
       "body",
       {{"Transfer-Encoding", "chunked"}},
       Answered(200, "one-oh"),
       false},
  };
  for (const auto& c : cases) {
    RawServer server(Misbehaving());
    Tarvo::Request request;
    Headers others = c.headers;
    others.erase("Expect");
    // The exchange out of step comes second, on a kept connection, so that
    // the refusal is not undone by the reset after a new connection.
    EXPECT_EQ(Post(request, server.url("/good"), "first", others),
              Answered(200, "good"))
        << c.name;
    EXPECT_EQ(Post(request, server.url(c.path), c.body, c.headers), c.first)
        << c.name;
    for (int i = 3; i <= 4; ++i) {
      EXPECT_EQ(Post(request, server.url("/good"), "next", others),
                Answered(200, "good"))
          << c.name << ", post " << i;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u) << c.name;
    EXPECT_EQ(AskedToContinue(requests[1]), c.asksToContinue) << c.name;
    for (const std::string& sent : requests) {
      const std::string line = RequestLine(sent);
      EXPECT_EQ(line.substr(line.size() - 9), " HTTP/1.1") << c.name;
    }
    // Only the connection out of step is given up, and the refusal ends
    // with it.
    EXPECT_EQ(server.connectionsAccepted(), 2) << c.name;
  }
}

// The exchanges that end in step keep their connection: each kind of post
// below goes out on the first one.
TEST(ConnectionReuse, ExchangesThatEndInStepShareOneConnection) {
  RawServer server(Misbehaving());
  Tarvo::Request request;
  const struct {
    const char* name;
    const char* path;
    std::string body;
    Headers headers;
    PostOutcome answer;
  } posts[] = {
      {"small body", "/good", "small", {}, Answered(200, "good")},
      {"empty body", "/good", "", {}, Answered(200, "good")},
      {"chunked body",
       "/good",
       "chunked",
       {{"Transfer-Encoding", "chunked"}},
       Answered(200, "good")},
      {"empty chunked body",
       "/good",
       "",
       {{"Transfer-Encoding", "chunked"}},
       Answered(200, "good")},
      {"body over 1 MiB after 100 Continue",
       "/continue",
       std::string(kLargeBody, 'b'),
       {},
       Answered(200, "continued")},
      {"host's Expect entry, 100 Continue",
       "/continue",
       "small",
       {{"Expect", "100-continue"}},
       Answered(200, "continued")},
      {"answer without a body", "/sized/0", "small", {}, Answered(200, "")},
  };
  for (const auto& p : posts) {
    EXPECT_EQ(Post(request, server.url(p.path), p.body, p.headers), p.answer)
        << p.name;
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

}  // namespace

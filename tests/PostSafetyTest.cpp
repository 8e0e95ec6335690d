// SPDX-License-Identifier: MIT
// Faults a plain wrapper around libcurl would have, each shown by the case
// that would expose it.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/FailingAllocator.h"
#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"
#include "support/TransportStandIns.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::HttpServer;
using TarvoTest::Post;
using TarvoTest::RawServer;
using TarvoTest::TransferFailure;

TEST(PostSafety, OnlyHttpAndHttpsReachTheTransport) {
  RawServer server(RawServer::AnswerOk("ok"));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"local file", "file:///etc/hostname?http"},
      {"ftp with the letters in its path", "ftp://" + host + "/http"},
      {"gopher", "gopher://" + host + "/http"},
      {"dict", "dict://" + host + "/http"},
      {"telnet", "telnet://" + host + "/?http"},
      {"scp", "scp://" + host + "/http"},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    EXPECT_EQ(Post(request, c.url), TransferFailure(CURLE_UNSUPPORTED_PROTOCOL))
        << c.name;
  }
  // The one connection the server ever saw is this good post's.
  EXPECT_EQ(request.post(server.url("/"), "", {}).httpCode(), 200);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(PostSafety, FailedBodyAppendEndsTheTransferNotTheProcess) {
  HttpServer server;
  Tarvo::Request request;
  {
    // The answer outgrows what this thread may allocate while it arrives.
    TarvoTest::FailLargeAllocations limit(1 << 20);
    EXPECT_EQ(Post(request, server.url("/big/8000000")),
              TransferFailure(CURLE_WRITE_ERROR));
  }
  EXPECT_EQ(Post(request, server.url("/big/8000000"), ""),
            Answered(200, TarvoTest::PatternBytes(8000000)));
}

TEST(PostSafety, HeaderListFailureLosesNothingAndLeavesNoLines) {
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  {
    TarvoTest::FailSlistAppendCall failing(2);
    EXPECT_EQ(Post(request, server.url("/"), "",
                   {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}),
              TarvoTest::OtherException(std::bad_alloc()));
  }
  EXPECT_TRUE(server.requests().empty());

  // The next post carries none of the lines built before the failure.
  request.post(server.url("/"), "", {});
  request.post(server.url("/"), "", {{"X-D", "4"}});
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 2u);
  for (const char* name : {"X-A", "X-B", "X-C"}) {
    EXPECT_EQ(raw[0].find(name), std::string::npos) << raw[0];
    EXPECT_EQ(raw[1].find(name), std::string::npos) << raw[1];
  }
  EXPECT_NE(raw[1].find("\r\nX-D: 4\r\n"), std::string::npos);
}

std::atomic<int> hostHandlerCalls{0};
void HostSigpipeHandler(int) { ++hostHandlerCalls; }

TEST(PostSafety, HostSigpipeHandlerSurvivesPostsOnManyThreads) {
  // The test server sets SIGPIPE to ignore when it is built, so it comes
  // first and the host's handler after it.
  HttpServer server;
  struct sigaction mine {};
  mine.sa_handler = HostSigpipeHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, &mine, &before), 0);

  constexpr int kThreads = 8;
  constexpr int kPostsEach = 300;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Tarvo::Request request;
      for (int i = 0; i < kPostsEach; ++i) {
        if (request.post(server.url("/"), "x", {}).getContent() == "ok") {
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
  EXPECT_EQ(answered, kThreads * kPostsEach);
  EXPECT_EQ(after.sa_handler, &HostSigpipeHandler)
      << "the host's SIGPIPE handler was replaced";
  EXPECT_EQ(hostHandlerCalls, 0);
}

}  // namespace

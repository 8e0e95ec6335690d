// SPDX-License-Identifier: MIT
// Making and destroying Requests, also when libcurl gives no handle.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <type_traits>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/TransportStandIns.h"

namespace {

static_assert(!std::is_copy_constructible_v<Tarvo::Request>);
static_assert(!std::is_move_constructible_v<Tarvo::Request>);
static_assert(!std::is_copy_assignable_v<Tarvo::Request>);
static_assert(!std::is_move_assignable_v<Tarvo::Request>);

// Each construction that gets no handle throws the bare text (not a
// std::exception), and leaves nothing behind: the next one posts.
TEST(RequestLifecycle, FailedHandleCreationThrowsBareTextAndTheNextWorks) {
  const struct {
    const char* name;
    int failures;
  } cases[] = {
      {"no failure", 0},
      {"one failure", 1},
      {"two failures in a row", 2},
  };
  TarvoTest::HttpServer server;
  for (const auto& c : cases) {
    TarvoTest::FailNextEasyInits failing(c.failures);
    for (int attempt = 1; attempt <= c.failures; ++attempt) {
      const char* thrown = nullptr;
      try {
        Tarvo::Request request;
        ADD_FAILURE() << c.name << ", attempt " << attempt
                      << ": constructor returned without a handle";
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.name << ", attempt " << attempt
                      << ": thrown as a std::exception: " << e.what();
      } catch (const char* text) {
        thrown = text;
      }
      EXPECT_STREQ(thrown, "Initial curl handle error!")
          << c.name << ", attempt " << attempt;
    }
    Tarvo::Request request;
    EXPECT_EQ(TarvoTest::Post(request, server.url("/"), "x"),
              TarvoTest::Answered(200, "ok"))
        << c.name;
  }
  EXPECT_EQ(server.receivedCount(), 3u);
}

TEST(RequestLifecycle, RequestsMadeAndDestroyedInTurnEachPost) {
  TarvoTest::HttpServer server;
  for (int i = 0; i < 20; ++i) {
    auto request = std::make_unique<Tarvo::Request>();
    EXPECT_EQ(TarvoTest::Post(*request, server.url("/"), ""),
              TarvoTest::Answered(200, "ok"));
  }
  EXPECT_EQ(server.receivedCount(), 20u);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Making and destroying Requests, also when libcurl gives no handle.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <cstring>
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

TEST(RequestLifecycle, FailedHandleCreationThrowsBareText) {
  TarvoTest::FailNextEasyInits failing(1);
  const char* thrown = nullptr;
  try {
    Tarvo::Request request;
    FAIL() << "constructor returned without a handle";
  } catch (const std::exception& e) {
    FAIL() << "thrown as a std::exception: " << e.what();
  } catch (const char* text) {
    thrown = text;
  }
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Initial curl handle error!");
}

TEST(RequestLifecycle, NextConstructionAfterAFailureWorks) {
  TarvoTest::FailNextEasyInits failing(1);
  EXPECT_THROW(Tarvo::Request(), const char*);
  TarvoTest::HttpServer server;
  Tarvo::Request request;
  EXPECT_EQ(TarvoTest::Post(request, server.url("/"), "x"),
            TarvoTest::Answered(200, "ok"));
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

// SPDX-License-Identifier: MIT
// Response on its own: the code and body it keeps, and what a move takes.
#include <Tarvo/Response.h>
#include <gtest/gtest.h>

#include <climits>
#include <utility>

namespace {

TEST(Response, UnfilledReadsNotFoundAndEmpty) {
  Tarvo::Response response;
  EXPECT_EQ(response.httpCode(), 404);
  EXPECT_TRUE(response.getContent().empty());
}

TEST(Response, StoresAnyCodeUnchanged) {
  const long codes[] = {0, 200, 599, -1, LONG_MIN, LONG_MAX};
  Tarvo::Response response;
  for (long code : codes) {
    response.setHttpCode(code);
    EXPECT_EQ(response.httpCode(), code);
  }
}

TEST(Response, ContentIsTheBodyItselfNotACopy) {
  Tarvo::Response response;
  response.getContent().append("abc");
  response.getContent().push_back('\0');
  EXPECT_EQ(response.getContent(), std::string("abc\0", 4));
  EXPECT_EQ(&response.getContent(), &response.getContent());
}

TEST(Response, ConstResponseReadsTheSameCodeAndBody) {
  Tarvo::Response response;
  response.setHttpCode(503);
  response.getContent() = std::string("busy\0", 5);
  const Tarvo::Response& reader = response;
  EXPECT_EQ(reader.httpCode(), 503);
  EXPECT_EQ(reader.getContent(), std::string("busy\0", 5));
  // The body itself, not a copy: what the owner appends shows through.
  EXPECT_EQ(&reader.getContent(), &response.getContent());
  response.getContent().push_back('!');
  EXPECT_EQ(reader.getContent().back(), '!');
}

TEST(Response, MoveTakesCodeAndBody) {
  Tarvo::Response source;
  source.setHttpCode(201);
  source.getContent() = std::string(1000, 'x');
  Tarvo::Response moved(std::move(source));
  EXPECT_EQ(moved.httpCode(), 201);
  EXPECT_EQ(moved.getContent(), std::string(1000, 'x'));
}

}  // namespace

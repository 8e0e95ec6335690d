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
  Tarvo::Response other;
  std::string& body = response.getContent();
  body.append("abc");
  body.push_back('\0');
  // What was written through one reference is what the next call reads, and
  // it is this Response's own body: another one's stays empty.
  EXPECT_EQ(response.getContent(), std::string("abc\0", 4));
  EXPECT_TRUE(other.getContent().empty());
  // The body can be moved out: its buffer (too long for the string's inline
  // storage) changes hands without a copy.
  body.assign(1000, 'x');
  const char* const buffer = body.data();
  const std::string taken = std::move(response.getContent());
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_EQ(taken, std::string(1000, 'x'));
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

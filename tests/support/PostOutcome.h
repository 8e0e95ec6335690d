// SPDX-License-Identifier: MIT
// What one post did, as the tests compare it: the one helper for a post's
// outcome, and the expected outcomes it is compared with.
#pragma once

#include <Tarvo/Request.h>
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <ostream>
#include <string>
#include <unordered_map>

namespace TarvoTest {

// A post returns a Response or throws one of: a bare `const char*` (a check
// before sending), exactly a std::logic_error (a failed transfer), or
// something else (std::bad_alloc, ...). An outcome holds which, and its facts;
// two outcomes are equal when the kind and the facts are (`took` is not
// compared). gtest prints one as its kind and facts, a long body shortened.
struct PostOutcome {
  enum class Kind { kAnswered, kBareText, kLogicError, kOtherException };
  Kind kind = Kind::kAnswered;
  long code = 0;     // kAnswered: the status code
  std::string body;  // kAnswered: the body
  // kBareText: the text; kLogicError: what(); kOtherException: the type's
  // name, ": " and what(), or that it was no std::exception at all.
  std::string text;
  std::chrono::steady_clock::duration took{};  // how long post ran

  bool answered() const { return kind == Kind::kAnswered; }
};

using Headers = std::unordered_map<std::string, std::string>;

// Posts `body` with `headers` to `url` on `request` and says what happened.
PostOutcome Post(Tarvo::Request& request, const std::string& url,
                 const std::string& body = "body", const Headers& headers = {});

// The same on a new Request, made and destroyed around the post.
PostOutcome PostOnNewRequest(const std::string& url,
                             const std::string& body = "body");

// An empty-bodied POST to `url` by libcurl alone on `handle`, whose other
// options the caller has set, with a 3 s limit and no signals; cleans the
// handle up.
PostOutcome LibcurlAlonePostsOn(CURL* handle, const std::string& url);

// CURLE_TOO_LARGE (libcurl 8.6 on) by its number, for builds on the headers
// of an older libcurl.
constexpr CURLcode kCurleTooLarge = static_cast<CURLcode>(100);

// The outcomes a test expects.
PostOutcome Answered(long code, std::string body);
PostOutcome BareText(std::string text);
PostOutcome LogicError(std::string text);
// The logic_error of a transfer that libcurl ended with `code`, in the
// running libcurl's own words (curl_easy_strerror).
PostOutcome TransferFailure(CURLcode code);
// An exception of another type, as `thrown` would arrive.
PostOutcome OtherException(const std::exception& thrown);

// The message post gives for a failed transfer whose libcurl text is this.
std::string TransferFailureMessage(const std::string& curlText);

// Whether the running libcurl is at least major.minor.patch
// (curl_version_info), for the outcomes libcurl changed between versions.
bool LibcurlAtLeast(unsigned major, unsigned minor, unsigned patch = 0);

bool operator==(const PostOutcome& a, const PostOutcome& b);
bool operator!=(const PostOutcome& a, const PostOutcome& b);

// One line: the kind and its facts, control bytes escaped, a body longer
// than 64 bytes shown by its size and first bytes.
std::string Describe(const PostOutcome& outcome);
void PrintTo(const PostOutcome& outcome, std::ostream* out);

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: what a post does with the answer as it comes. The
// body grows within a bound; the head reserves the body string and decides
// whether the connection may carry another post.
#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace Tarvo::internal {

// The largest answer body a post takes: one more byte fails the post with
// CURLE_FILESIZE_EXCEEDED, as soon as the head announces more or as the
// bytes pass it. It is also the most that is reserved for an announced
// length, so an answer within the bound is reserved once and never copied.
inline constexpr size_t kLargestAnswer = size_t{256} << 20;

// Appends the n bytes at `bytes` to `body` and answers n, or answers 0 (which
// ends the transfer with a write error) when memory runs out, or when the
// body would pass kLargestAnswer, which it then holds exactly. The string's
// capacity grows in powers of two up to the bound, never past it.
size_t AppendWithinBound(std::string& body, const char* bytes, size_t n);

// The outcome of a transfer whose body went to AppendWithinBound: a write
// error that stopped the body at the bound is CURLE_FILESIZE_EXCEEDED.
CURLcode OutcomeOfBoundedBody(CURLcode outcome, const std::string& body);

// What the header sink needs: the handle to ask about the answer, the body
// string the body sink fills, the size of the body the post sends, and where
// to note that it refused the connection to later posts (set true then).
struct AnswerTarget {
  CURL* handle;
  std::string* body;
  size_t sentBodySize;
  bool* reuseRefused;
};

// Sets the body sink (AppendWithinBound into the std::string that
// CURLOPT_WRITEDATA points at) and the header sink on the handle, and the
// bound on the body: lasting options (EasyHandle.h), the same for every post.
void SetAnswerSinks(CURL* handle);

// The header sink's target is CURLOPT_HEADERDATA, an AnswerTarget. At the end
// of the final answer's head the sink reserves the body string for an
// announced length, and refuses the connection to later posts
// (CURLOPT_FORBID_REUSE, noted in *reuseRefused) unless the exchange so far
// keeps it in step: the answer speaks HTTP/1.1 and the whole body has gone
// out. The next post lets the connection be kept again.

}  // namespace Tarvo::internal

// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: the life of the easy handle a Request owns, and
// the options that stay on it from one post to the next.
//
// Two kinds of option are set on the handle. Those of one post (PostOptions.h
// and the answer sinks' targets) are set again by every post. The lasting
// ones, kept here, are set when the handle is made and again after every
// curl_easy_reset, which drops every option but keeps the live connections
// and TLS sessions:
//   - the options of a post that are the same for every post (PostOptions.h)
//     and the answer sinks (AnswerSinks.h);
//   - the shared trust store for new TLS connections (TrustStore.h);
//   - no signal handling of libcurl's own;
//   - the quick exit from a name lookup that hangs;
//   - the client certificate and key, when the Request names one.
//
// The handle owns an internal object of its own, reached through
// CURLOPT_PRIVATE (which nothing else on the handle uses): the URL of the
// last post, parsed once. Free the handle with FreeEasyHandle.
#include <Tarvo/internal/AnswerSinks.h>
#include <curl/curl.h>

#include <string>

namespace Tarvo::internal {

// A new easy handle with the lasting options on it, null when libcurl gives
// none. `cert` and `key` are the Request's client certificate paths.
CURL* NewEasyHandle(const std::string& cert, const std::string& key);

// Cleans the handle up, then frees what it owns; null does nothing.
void FreeEasyHandle(CURL* handle);

// What one post sets on the handle.
struct PostSettings {
  const std::string& url;
  const std::string& body;
  curl_slist* headers;  // null for none
  std::string* answerBody;
  AnswerTarget* answerTarget;  // its reuseRefused is filled in here
  bool verbose;
  long timeoutMs;
};

// Sets the options of one post: the URL, those of ApplyChangingPostOptions
// (PostOptions.h), the header sink's target and the time limit, no proxy
// where the environment names none for libcurl to read (EasyHandle.cpp), and
// lets the connection be kept again where the last answer refused it. The
// handle keeps what it was given, so that each option is set only where it
// differs from what the handle holds; a reset drops them all, and the next post
// sets every one again.
//
// The URL: libcurl parses it into a URL handle once, with the flags it uses
// for CURLOPT_URL, and the handle keeps it while later posts name the same
// text: libcurl then reads the parsed parts instead of parsing the text
// again for every transfer. A text the parser refuses goes to libcurl as
// CURLOPT_URL, so that the transfer fails as it would have; so does every
// text while memory for the parse runs out.
void UsePostOptions(CURL* handle, const PostSettings& post);

// Makes the pair the handle's client certificate. Two empty paths are none:
// the handle is reset to what a Request that never had one holds, so that no
// later post presents the one before. Any other pair is a certificate, which
// fails every later HTTPS post when a file cannot be used.
void UseClientCertificate(CURL* handle, const std::string& cert,
                          const std::string& key);

// Called after every transfer, with the Request's certificate paths: resets
// the handle when the transfer opened a connection, so that libcurl's count
// of retries on dead kept-alive connections starts again (see EasyHandle.cpp).
void ForgetRetriesAfterNewConnection(CURL* handle, const std::string& cert,
                                     const std::string& key);

}  // namespace Tarvo::internal

#pragma once

// Internal, not installed, not part of Tarvo's API: the transfer options
// every post sets on its easy handle, in one place, so that the benchmark's
// raw libcurl client sets the same. A Request adds what the raw client is
// measured without: the shared trust store and the header sink that
// reserves an announced answer.
#include <curl/curl.h>

#include <string>

namespace Tarvo::internal {

// Only these reach the transport, whatever else a URL that holds "http" names.
// As the bit mask that every libcurl since 7.19.4 takes: the text form
// (CURLOPT_PROTOCOLS_STR) is ignored by a libcurl older than 7.85, which a
// build against newer headers can meet at run time, and the restriction
// would be gone without a word.
inline constexpr long kAllowedProtocols = CURLPROTO_HTTP | CURLPROTO_HTTPS;

inline constexpr long kTotalTimeoutSeconds = 3;
inline constexpr long kConnectTimeoutSeconds = 3;

// libcurl without an asynchronous resolver needs its signal-based alarm to
// bound name resolution by the time limits; only there is NOSIGNAL left off.
inline bool TransportResolvesAsynchronously() {
  static const bool asynchronous =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) !=
      0;
  return asynchronous;
}

// Every option is set on every post, not once per handle: a handle that is
// reset after a post that opened a connection has none left. The body is read
// in place during the transfer, never copied; `headers` is set when it is not
// null; the answer's bytes go to `sink` with `sinkTarget`.
inline void ApplyPostOptions(CURL* handle, const std::string& url,
                             const std::string& body, curl_slist* headers,
                             curl_write_callback sink, void* sinkTarget,
                             bool verbose) {
  // libcurl copies the URL.
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // A URL of another scheme that holds "http" (file:, ftp:, ...) fails as
  // unsupported instead of being fetched.
  // libcurl 7.85 and later mark the mask deprecated in favour of the text,
  // and still honour it (measured up to 8.21.0).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, kAllowedProtocols);
#pragma GCC diagnostic pop
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // HTTP/2, which libcurl offers over ALPN by default, buys a client that
  // sends one request at a time nothing and fails ordinary exchanges in this
  // libcurl (an early answer to a large body stalls until the time limit).
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Read in place until the transfer ends.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  // With the size given, NUL bytes are body bytes; without it libcurl would
  // stop at the first.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  if (headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, sinkTarget);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Set either way on every post, so that switching the trace off takes
  // effect on the next post too.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, verbose ? 1L : 0L);
  // libcurl's default saves and restores the SIGPIPE disposition around
  // every transfer, which races with a host's own handler on other threads.
  if (TransportResolvesAsynchronously()) {
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  }
}

}  // namespace Tarvo::internal

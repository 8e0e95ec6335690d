// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed, not part of Tarvo's API: the transfer options of
// a post, in one place, so that the benchmark's raw libcurl client and the
// tests' ordinary client set the same. A Request adds what the raw client is
// measured without: the shared trust store, the answer sinks (AnswerSinks.h)
// and the time limit counted from the call of post.
#include <Tarvo/internal/LoadedLibcurl.h>
#include <curl/curl.h>

#include <chrono>
#include <string>

namespace Tarvo::internal {

// Only these reach the transport, whatever else a URL that holds "http" names.
// As the bit mask that every libcurl since 7.19.4 takes: the text form
// (CURLOPT_PROTOCOLS_STR) is ignored by a libcurl older than 7.85, which a
// build against newer headers can meet at run time, and the restriction
// would be gone without a word.
inline constexpr long kAllowedProtocols = CURLPROTO_HTTP | CURLPROTO_HTTPS;

// The send buffer that libcurl keeps for every handle, 64 KiB by default. A
// body that fits libcurl's smallest, 16 KiB, gets that where the loaded
// libcurl's connected handles are large (Facts::smallSendBuffer), which
// lightens every connected Request there. A larger body
// keeps the default, which sends it in fewer rounds: 16 KiB for every body
// costs large bodies CPU. Each request makes the buffer anew when the size
// changed (8.14.1 and 8.21.0, lib/request.c), so a small body after a large
// one holds the small buffer again.
inline constexpr long kSmallUploadBuffer = 16L * 1024;
inline constexpr long kDefaultUploadBuffer = 64L * 1024;

// libcurl 8.5.0 leaves a POST with an empty body waiting for the time limit
// when its request head (request line, header lines) passes twice the send
// buffer: 128 KiB of header lines with the default buffer. A body of one
// byte, and 7.76.1, 7.81.0, 7.88.1, 8.14.1 and 8.21.0, send such a head
// whole. A buffer of 512 KiB sends every head libcurl makes (it refuses
// those past 1 MiB) on 8.5.0, so an empty body with a head past the default
// buffer gets it, on the libcurls that keep the default (the versions
// between the ones measured may share 8.5.0's fault).
inline constexpr long kLargeHeadUploadBuffer = 512L * 1024;

inline size_t RequestHeadBytes(const std::string& url,
                               const curl_slist* headers) {
  size_t bytes = url.size();
  for (; headers != nullptr; headers = headers->next) {
    bytes += std::char_traits<char>::length(headers->data) + 2;
  }
  return bytes;
}

// A body of 1 MiB or more goes out through a buffer of 512 KiB where libcurl
// frees its send buffer as the transfer ends (measured on 7.76.1 and 8.5.0):
// each buffer's worth costs a send and two polls, so the larger one cuts the
// client's CPU for such bodies. The libcurls of Facts::smallSendBuffer (8.14
// on) keep the buffer on the handle until a later post's size changes it
// (see above), and a curl_easy_reset frees nothing of it, so there a
// connected Request would keep the larger buffer between posts: those keep
// the default.
inline constexpr size_t kLargeBodyFrom = size_t{1} << 20;
inline constexpr long kLargeBodyUploadBuffer = 512L * 1024;

inline long UploadBufferFor(size_t bodySize, const std::string& url,
                            const curl_slist* headers,
                            const Facts& libcurl = LoadedFacts()) {
  if (libcurl.smallSendBuffer) {
    return bodySize <= static_cast<size_t>(kSmallUploadBuffer)
               ? kSmallUploadBuffer
               : kDefaultUploadBuffer;
  }
  if (bodySize >= kLargeBodyFrom) return kLargeBodyUploadBuffer;
  return bodySize == 0 && RequestHeadBytes(url, headers) >
                              static_cast<size_t>(kDefaultUploadBuffer)
             ? kLargeHeadUploadBuffer
             : kDefaultUploadBuffer;
}

inline constexpr long kTotalTimeoutSeconds = 3;
inline constexpr long kConnectTimeoutSeconds = 3;

// What is left of the total limit since `called`, to the millisecond: the
// CURLOPT_TIMEOUT_MS of a post; 0 or less when nothing is left.
inline long MillisecondsLeft(std::chrono::steady_clock::time_point called) {
  using std::chrono::milliseconds;
  const auto left = milliseconds(std::chrono::seconds(kTotalTimeoutSeconds)) -
                    std::chrono::duration_cast<milliseconds>(
                        std::chrono::steady_clock::now() - called);
  return static_cast<long>(left.count());
}

// The options of a post that are the same for every post. A Request sets
// them once, with the lasting options (EasyHandle.h); libcurl driven the
// ordinary way sets them for every post (ApplyOrdinaryPostOptions).
inline void ApplyUnchangingPostOptions(CURL* handle) {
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
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // libcurl's default sets the process's SIGPIPE disposition to ignore and
  // back around every transfer, which races with a host's own handler on
  // other threads, and bounds a name lookup of a libcurl without an
  // asynchronous resolver with alarm() and a jump out of a SIGALRM handler,
  // unsafe with threads. So never: such a libcurl's lookups are bounded by
  // the system resolver's own time-outs instead.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

// The options that change with the post's body, header list, answer and
// trace: every post sets them. The body is read in place during the
// transfer, never copied; `headers` may be null (no list).
inline void ApplyChangingPostOptions(CURL* handle, const std::string& url,
                                     const std::string& body,
                                     curl_slist* headers, void* sinkTarget,
                                     bool verbose) {
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE,
                   UploadBufferFor(body.size(), url, headers));
  // Read in place until the transfer ends.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  // With the size given, NUL bytes are body bytes; without it libcurl would
  // stop at the first.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, sinkTarget);
  // Set either way on every post, so that switching the trace off takes
  // effect on the next post too.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, verbose ? 1L : 0L);
}

// Every option of one post, set on every post, the URL as text: libcurl
// driven the ordinary way, which the benchmark measures Tarvo against and
// whose request bytes the tests compare with a Request's. A Request reaches
// the same options otherwise: the unchanging ones and its sinks once per
// handle (EasyHandle.h), the URL parsed once, the header list kept while the
// map repeats, and the time limit as what is left of it (MillisecondsLeft).
inline void ApplyOrdinaryPostOptions(CURL* handle, const std::string& url,
                                     const std::string& body,
                                     curl_slist* headers,
                                     curl_write_callback sink, void* sinkTarget,
                                     bool verbose) {
  // libcurl copies the URL.
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  ApplyUnchangingPostOptions(handle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  ApplyChangingPostOptions(handle, url, body, headers, sinkTarget, verbose);
}

}  // namespace Tarvo::internal

// SPDX-License-Identifier: MIT
// The bounded body sink and the header sink that reserves the body and
// refuses a connection that left its exchange out of step.
#include <Tarvo/internal/AnswerSinks.h>

#include <algorithm>

namespace Tarvo::internal {
namespace {

bool EndsHeaderBlock(const char* line, size_t n) {
  return (n == 2 && line[0] == '\r' && line[1] == '\n') ||
         (n == 1 && line[0] == '\n');
}

// libcurl keeps a connection whose exchange it thinks ended, and writes the
// next post on it. Two ends leave it out of step with the server:
//   - An answer before the body went out: libcurl asks for "100 Continue"
//     before a body over 1 MiB (and where the host sends an Expect entry);
//     a final answer instead ends the transfer with nothing of the body
//     sent, and the server, which may read the body it was promised, takes
//     the next post for it (7.76.1, 7.81.0, 7.88.1, 8.5.0 and 8.14.1; 8.21.0
//     sends the body after the answer).
//   - An HTTP/1.0 answer that keeps the connection: libcurl writes the next
//     request on it as HTTP/1.0 (7.76.1 to 8.21.0).
// The upload count holds the chunk framing of a chunked body too, so it is
// never short of the body's size for a body sent whole. An answer that came
// while the body was still going out costs the connection too, although
// libcurl goes on to send the rest. FORBID_REUSE set from the header sink
// closes the connection as the transfer ends (7.76.1 to 8.21.0).
bool KeepsConnectionInStep(const AnswerTarget& target) {
  long version = 0;
  curl_easy_getinfo(target.handle, CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_1_1) return false;
  curl_off_t sent = 0;
  curl_easy_getinfo(target.handle, CURLINFO_SIZE_UPLOAD_T, &sent);
  return sent >= 0 && static_cast<size_t>(sent) >= target.sentBodySize;
}

// libcurl's header sink. At the blank line that ends a header block the
// answer's status, version and announced length are known, and the body
// string is reserved for the length before the first body byte comes, so
// that a large answer is not copied, and held twice, each time the string
// grows. An interim 1xx block decides nothing. Reserving only claims address
// space: an answer that announces much and sends little costs no resident
// memory. A reservation that fails leaves the string to grow as the bytes
// come; a chunked answer announces nothing and grows the same way.
size_t OnAnswerHeaderLine(char* line, size_t size, size_t nitems,
                          void* userdata) {
  const size_t n = size * nitems;
  if (!EndsHeaderBlock(line, n)) return n;
  const auto* target = static_cast<const AnswerTarget*>(userdata);
  long status = 0;
  curl_easy_getinfo(target->handle, CURLINFO_RESPONSE_CODE, &status);
  // A proxy's answer to CONNECT leaves the status at 0.
  if (status < 200) return n;
  if (!KeepsConnectionInStep(*target)) {
    curl_easy_setopt(target->handle, CURLOPT_FORBID_REUSE, 1L);
    *target->reuseRefused = true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(target->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                    &length);
  if (length > 0) {
    try {
      target->body->reserve(
          std::min(static_cast<size_t>(length), kLargestAnswer));
    } catch (...) {
      // Grown as the bytes come instead.
    }
  }
  return n;
}

// The capacity a body string of `size` bytes grows to: the next power of
// two, so that the last step before the bound (a power of two itself) holds
// half of it, not nearly all of it, beside the new string while it copies.
size_t GrownCapacity(size_t size) {
  size_t capacity = 1;
  while (capacity < size) capacity *= 2;
  return std::min(capacity, kLargestAnswer);
}

// libcurl's body sink: appends every received byte to the std::string that
// userdata points at, up to the largest answer, and answers how many it took.
// No exception may cross libcurl's C frames, so a failed append answers 0 for
// bytes that were offered, which makes libcurl end the transfer with a write
// error.
size_t WriteMemoryCallback(char* ptr, size_t size, size_t nmemb,
                           void* userdata) {
  return AppendWithinBound(*static_cast<std::string*>(userdata), ptr,
                           size * nmemb);
}

}  // namespace

size_t AppendWithinBound(std::string& body, const char* bytes, size_t n) {
  const size_t room = kLargestAnswer - body.size();
  const size_t taken = std::min(n, room);
  try {
    if (body.capacity() - body.size() < taken) {
      body.reserve(GrownCapacity(body.size() + taken));
    }
    body.append(bytes, taken);
  } catch (...) {
    return 0;
  }
  return taken == n ? n : 0;
}

CURLcode OutcomeOfBoundedBody(CURLcode outcome, const std::string& body) {
  return outcome == CURLE_WRITE_ERROR && body.size() == kLargestAnswer
             ? CURLE_FILESIZE_EXCEEDED
             : outcome;
}

void SetAnswerSinks(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnAnswerHeaderLine);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(kLargestAnswer));
}

}  // namespace Tarvo::internal

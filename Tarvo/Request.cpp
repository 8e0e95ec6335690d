// SPDX-License-Identifier: MIT
// Request: the handle's owner, the checks before sending, post and its sinks.
#include <Tarvo/Request.h>
#include <Tarvo/Version.h>
#include <Tarvo/internal/AnswerSinks.h>
#include <Tarvo/internal/EasyHandle.h>
#include <Tarvo/internal/LoadedLibcurl.h>
#include <Tarvo/internal/PeerAddress.h>
#include <Tarvo/internal/PostOptions.h>
#include <Tarvo/internal/SigpipeGuard.h>
#include <Tarvo/internal/TrustStore.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

namespace Tarvo {
namespace {

constexpr char kHandleFailed[] = "Initial curl handle error!";
constexpr char kUrlEmpty[] = "post error, url is empty!";
constexpr char kNoHttp[] = "not http protocal find in the url!";
constexpr char kHeaderInvalid[] = "post error, header field is invalid!";
constexpr char kPerformFailed[] =
    "post failed because do curl_easy_perform() failed:%s \n";

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// The bytes of a field name: a token, as HTTP defines it ("!#$%&'*+-.^_`|~",
// digits and letters). A server that trims other bytes from a name (VT, FF,
// DEL, ...) would read "Content-Length\v" as Content-Length, beside the one
// libcurl sends.
constexpr auto kTokenBytes = [] {
  std::array<bool, 256> token{};
  for (int c = '0'; c <= '9'; ++c) token[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) token[c] = token[c - 'A' + 'a'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) token[c] = true;
  return token;
}();

// A field value holds no control byte but HTAB, and no DEL: a line break or
// NUL would start another header, and servers trim or split at the others.
bool IsValueByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte != 0x7f) || byte == '\t';
}

bool IsBlankOnly(const std::string& value) {
  return value.find_first_not_of(" \t") == std::string::npos;
}

// A header entry that would change the shape of the request on the wire, or
// that a server could read otherwise than it is sent, is refused.
bool IsValidHeaderField(const std::string& name, const std::string& value) {
  // One plain pass over each text: this runs for every field of every post.
  if (name.empty()) return false;
  for (const char c : name) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  for (const char c : value) {
    if (!IsValueByte(c)) return false;
  }
  return true;
}

// Every entry meets three of these in every post: the length decides most.
template <size_t N>
bool EqualsIgnoringCase(const std::string& text, const char (&lowercase)[N]) {
  if (text.size() != N - 1) return false;
  for (size_t i = 0; i < N - 1; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowercase[i]) return false;
  }
  return true;
}

// libcurl sends the first entry named Host (any letter case) as its one Host
// line, "Host:" and what follows the colon, blanks and all: an empty value
// sends an empty Host line instead of removing libcurl's own, as it does for
// other names (measured on 7.88 and 8.21). A request whose Host names no host
// is one that HTTP/1.1 servers must refuse, so an entry named Host must name
// one.
bool NamesAHost(const std::string& name, const std::string& value) {
  return !EqualsIgnoringCase(name, "host") || !IsBlankOnly(value);
}

// libcurl frames the body by its length, or chunked when the host asks for
// it; an entry that announces other framing would make the server read the
// body's tail as a request of its own on the kept-alive connection. So a
// Content-Length entry must state the body's length exactly, a
// Transfer-Encoding entry may only ask for chunked, there is at most one of
// them, and not both at once.
class FramingCheck {
 public:
  explicit FramingCheck(size_t bodySize) : bodySize_(bodySize) {}

  bool allows(const std::string& name, const std::string& value) {
    // A second entry of either kind (names that differ in letter case) would
    // send the framing twice: "chunked, chunked" to a server, or two lengths.
    if (EqualsIgnoringCase(name, "content-length")) {
      if (announcesLength_) return false;
      announcesLength_ = true;
      return value == bodyLength();
    }
    if (EqualsIgnoringCase(name, "transfer-encoding")) {
      if (asksChunked_) return false;
      asksChunked_ = true;
      return EqualsIgnoringCase(value, "chunked");
    }
    return true;
  }

  bool allowsAll() const { return !(announcesLength_ && asksChunked_); }

 private:
  std::string bodyLength() const { return std::to_string(bodySize_); }

  size_t bodySize_;
  bool announcesLength_ = false;
  bool asksChunked_ = false;
};

using HeaderMap = std::unordered_map<std::string, std::string>;

// Checks every entry, the framing rule included; throws the bare text for an
// invalid field.
void CheckHeaderFields(const HeaderMap& headers, size_t bodySize) {
  FramingCheck framing(bodySize);
  for (const auto& [name, value] : headers) {
    if (!IsValidHeaderField(name, value) || !framing.allows(name, value) ||
        !NamesAHost(name, value)) {
      throw kHeaderInvalid;
    }
  }
  if (!framing.allowsAll()) throw kHeaderInvalid;
}

// Whether `line` is exactly "name: value".
bool IsLineOf(const char* line, const std::string& name,
              const std::string& value) {
  const std::string_view text(line);
  return text.size() == name.size() + 2 + value.size() &&
         text.compare(0, name.size(), name) == 0 &&
         text.compare(name.size(), 2, ": ") == 0 &&
         text.compare(name.size() + 2, value.size(), value) == 0;
}

// Whether `list` holds the map's lines, one per entry in the map's iteration
// order, and nothing more: the list a post of the map would build.
bool ListHoldsLinesOf(const curl_slist* list, const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (list == nullptr || !IsLineOf(list->data, name, value)) return false;
    list = list->next;
  }
  return list == nullptr;
}

// Builds one "name: value" line per entry, in the map's iteration order.
// Either the whole list comes back or std::bad_alloc does, with nothing left
// allocated.
SlistPtr BuildHeaderList(const HeaderMap& headers) {
  SlistPtr list;
  // Each line is made a list of its own and linked at the tail: appending to
  // the list would walk it for every line. libcurl's allocator still makes
  // every node, so curl_slist_free_all frees them all.
  curl_slist* tail = nullptr;
  std::string line;
  for (const auto& [name, value] : headers) {
    line.assign(name).append(": ").append(value);
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    if (node == nullptr) throw std::bad_alloc();
    if (tail == nullptr) {
      list.reset(node);
    } else {
      tail->next = node;
    }
    tail = node;
  }
  return list;
}

// libcurl would read the URL only up to a NUL and post to what that prefix
// names, and before 7.78 it puts a blank into the request line as it is.
// Both are searches of bytes, not of C strings (clang-tidy reads them as
// the latter).
bool HoldsNulOrBlank(const std::string& url) {
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  return std::memchr(url.data(), '\0', url.size()) != nullptr ||
         // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
         std::memchr(url.data(), ' ', url.size()) != nullptr;
}

[[noreturn]] void ThrowTransferFailure(CURLcode outcome) {
  char message[4096];
  std::snprintf(message, sizeof message, kPerformFailed,
                curl_easy_strerror(outcome));
  throw std::logic_error(message);
}

}  // namespace

void Request::Init() { curl_global_init(CURL_GLOBAL_ALL); }

void Request::Dispose() {
  internal::ReleaseSharedTrustStore();
  curl_global_cleanup();
}

const char* Request::Version() { return TARVO_VERSION; }

Request::Request() : handle(nullptr), headerList(nullptr), verboseTrace(false) {
  handle = internal::NewEasyHandle(certPath, keyPath);
  if (handle == nullptr) throw kHandleFailed;
}

Request::~Request() {
  // The cleanup closes the connections, which writes TLS closing alerts.
  const internal::SigpipeGuard sigpipe;
  internal::FreeEasyHandle(handle);
  // The list of the last post, kept on the handle until now.
  if (headerList != nullptr) curl_slist_free_all(headerList);
}

void Request::setClientCertificate(const std::string& cert,
                                   const std::string& key) {
  certPath = cert;
  keyPath = key;
  internal::UseClientCertificate(handle, certPath, keyPath);
}

void Request::setVerbose(bool on) { verboseTrace = on; }

Response Request::post(
    const std::string& url, const std::string& body,
    const std::unordered_map<std::string, std::string>& headers) {
  // The time limit counts from here: what comes before the transfer is
  // charged to it.
  const auto called = std::chrono::steady_clock::now();
  if (url.empty()) throw kUrlEmpty;
  if (url.find("http") == std::string::npos) throw kNoHttp;
  // Such a URL is malformed, and fails as libcurl (7.78 on) fails those.
  if (HoldsNulOrBlank(url)) ThrowTransferFailure(CURLE_URL_MALFORMAT);
  // Where libcurl would not check a server named by its address, the server
  // counts as unverified, and the post fails before anything is sent.
  if (internal::LoadedFacts().leavesAddressIdentityUnchecked &&
      internal::NamesServerByAddressOverTls(url)) {
    ThrowTransferFailure(CURLE_PEER_FAILED_VERIFICATION);
  }
  // Checked, and built in full where the map differs from the last post's,
  // before anything touches the handle, so that an invalid field or running
  // out of memory here leaves the handle and the kept list as they were.
  // headerList keeps the list of the last post between posts, still set on
  // the handle: a post whose map gives the same lines in the same order
  // sends it again.
  CheckHeaderFields(headers, body.size());
  if (!ListHoldsLinesOf(headerList, headers)) {
    SlistPtr fresh = BuildHeaderList(headers);
    // The handle is given the new list below, before any transfer reads it.
    if (headerList != nullptr) curl_slist_free_all(headerList);
    headerList = fresh.release();
  }
  Response response;
  internal::AnswerTarget answer{handle, &response.getContent(), body.size(),
                                nullptr};
  const long timeLeft = internal::MillisecondsLeft(called);
  const bool inTime = timeLeft > 0;
  // Set either way: the handle must not keep a list freed above.
  internal::UsePostOptions(
      handle, {url, body, headerList, &response.getContent(), &answer,
               verboseTrace, inTime ? timeLeft : 1L});

  const internal::SigpipeGuard sigpipe;
  const CURLcode outcome =
      inTime ? internal::OutcomeOfBoundedBody(curl_easy_perform(handle),
                                              response.getContent())
             : CURLE_OPERATION_TIMEDOUT;
  long code = 0;
  if (outcome == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  }
  internal::ForgetRetriesAfterNewConnection(handle, certPath, keyPath);
  if (outcome != CURLE_OK) ThrowTransferFailure(outcome);
  response.setHttpCode(code);
  return response;
}

}  // namespace Tarvo

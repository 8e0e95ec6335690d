// SPDX-License-Identifier: MIT
// The easy handle's creation, its lasting options and the resets that put
// them back.
#include <Tarvo/internal/AnswerSinks.h>
#include <Tarvo/internal/CurlNames.h>
#include <Tarvo/internal/EasyHandle.h>
#include <Tarvo/internal/LoadedLibcurl.h>
#include <Tarvo/internal/PostOptions.h>
#include <Tarvo/internal/TrustStore.h>
#include <Tarvo/internal/WolfSslCaLoad.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace Tarvo::internal {
namespace {

struct UrlFree {
  void operator()(CURLU* parsed) const { curl_url_cleanup(parsed); }
};

// What the handle keeps between posts, owned by the handle's life
// (NewEasyHandle to FreeEasyHandle), found through CURLOPT_PRIVATE.
struct KeptState {
  // The text `parsed` was made from, or that went as CURLOPT_URL when
  // `parsedOk` is false. Empty is none (an empty URL never gets this far).
  std::string urlText;
  std::unique_ptr<CURLU, UrlFree> parsed;
  bool parsedOk = false;
  // Whether the handle has urlText set; a reset drops it.
  bool urlOnHandle = false;
  // The values of a post's options that the handle holds, valid while
  // `optionsOnHandle`: a reset drops them.
  bool optionsOnHandle = false;
  long uploadBuffer = 0;
  const char* body = nullptr;
  curl_off_t bodySize = 0;
  curl_slist* headers = nullptr;
  void* writeData = nullptr;
  void* headerData = nullptr;
  bool verbose = false;
  long timeoutMs = 0;
  // Set by the header sink when it refused the connection to later posts.
  bool reuseRefused = false;
  // Whether the handle has the proxy and the no-proxy list set to none.
  bool proxyOff = false;
};

KeptState* StateOf(CURL* handle) {
  char* state = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIVATE, &state);
  return reinterpret_cast<KeptState*>(state);
}

// The flags libcurl parses CURLOPT_URL with, for a handle that leaves
// CURLOPT_DISALLOW_USERNAME_IN_URL and CURLOPT_PATH_AS_IS off (7.76.1 to
// 8.21.0): a URL without a scheme gets one guessed from its host, and a
// scheme libcurl does not serve parses, to fail as unsupported.
constexpr unsigned kCurlUrlFlags =
    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

bool NamesAClientCertificate(const std::string& cert, const std::string& key) {
  return !cert.empty() || !key.empty();
}

void SetClientCertificate(CURL* handle, const std::string& cert,
                          const std::string& key) {
  curl_easy_setopt(handle, CURLOPT_SSLCERT, cert.c_str());
  curl_easy_setopt(handle, CURLOPT_SSLKEY, key.c_str());
  // An empty pass phrase makes an encrypted key fail at once instead of
  // OpenSSL asking for one on the controlling terminal, with no time limit.
  // Only there: the other TLS libraries never ask, and libcurl on GnuTLS,
  // given any pass phrase, reads every key as encrypted and fails the
  // unencrypted ones (7.76 to 8.21 alike).
  if (LoadedFacts().mayAskForPassPhrase)
    curl_easy_setopt(handle, CURLOPT_KEYPASSWD, "");
}

void ApplyLastingOptions(CURL* handle, const std::string& cert,
                         const std::string& key) {
  ApplyUnchangingPostOptions(handle);
  SetAnswerSinks(handle);
  UseSharedTrustStore(handle);
  LoadCaApart(handle);
  // As every post sets it (PostOptions.h), and after every reset too: the
  // handle's cleanup would otherwise set the process's SIGPIPE disposition
  // to ignore and back, racing with a host thread's own handler.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A name server that never answers keeps libcurl's resolver thread in
  // getaddrinfo until the system resolver gives up (10 s with glibc's
  // defaults). Without this option libcurl waits for that thread: at the end
  // of the transfer (measured on 7.76, 7.81, 7.88, 8.5 and 8.14: the post
  // takes 10 s) or in the handle's cleanup (8.21: the Request's destruction
  // takes the 7 s left). With it the thread is left to end by itself. libcurl
  // before 7.87 knows no such option and always waits.
  curl_easy_setopt(handle, kQuickExit, 1L);
  if (NamesAClientCertificate(cert, key))
    SetClientCertificate(handle, cert, key);
}

void ResetToLastingOptions(CURL* handle, const std::string& cert,
                           const std::string& key) {
  KeptState* state = StateOf(handle);
  curl_easy_reset(handle);
  // The reset dropped CURLOPT_PRIVATE and the URL with the other options.
  curl_easy_setopt(handle, CURLOPT_PRIVATE, state);
  state->urlOnHandle = false;
  state->optionsOnHandle = false;
  state->reuseRefused = false;
  state->proxyOff = false;
  ApplyLastingOptions(handle, cert, key);
}

// The variables libcurl reads for the proxy of an http or https URL when no
// proxy option is set (7.76.1 to 8.21.0: http_proxy, https_proxy or
// HTTPS_PROXY, all_proxy or ALL_PROXY, and no_proxy or NO_PROXY before them),
// and HTTP_PROXY, which it leaves alone: whether the environment holds any,
// empty ones included.
bool EnvironmentMayNameAProxy() {
  static constexpr const char* kNames[] = {
      "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
      "all_proxy=",  "ALL_PROXY=",  "no_proxy=",    "NO_PROXY="};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* text = *entry;
    // This runs for every post: the first letter, in either case, tells
    // nearly every other entry apart, and the second (ht, al, no) most of
    // the rest.
    const unsigned first = static_cast<unsigned char>(text[0]) | 0x20u;
    if (first != 'h' && first != 'a' && first != 'n') continue;
    const unsigned second = static_cast<unsigned char>(text[1]) | 0x20u;
    if (second != (first == 'h' ? 't' : first == 'a' ? 'l' : 'o')) continue;
    for (const char* name : kNames) {
      size_t i = 0;
      while (name[i] != '\0' && text[i] == name[i]) ++i;
      if (name[i] == '\0') return true;
    }
  }
  return false;
}

// libcurl reads the proxy variables from the environment for every transfer
// that has no proxy option (five getenv calls and their copies). Where the
// environment holds none of them, a proxy and a no-proxy list of "" say the
// same, no proxy, and read nothing; where it holds one, both are left unset
// and libcurl reads them as before.
void UseProxyOfTheEnvironment(CURL* handle, KeptState& state) {
  const bool off = !EnvironmentMayNameAProxy();
  if (off == state.proxyOff) return;
  curl_easy_setopt(handle, CURLOPT_PROXY, off ? "" : nullptr);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, off ? "" : nullptr);
  state.proxyOff = off;
}

// Makes `url` the URL of the handle's next transfer (EasyHandle.h).
void UseUrl(CURL* handle, KeptState& state, const std::string& url) {
  if (state.urlOnHandle && url == state.urlText) return;
  if (url != state.urlText) {
    state.urlText.clear();
    state.parsedOk = false;
    if (state.parsed == nullptr) state.parsed.reset(curl_url());
    try {
      state.urlText = url;
      state.parsedOk = state.parsed != nullptr &&
                       curl_url_set(state.parsed.get(), CURLUPART_URL,
                                    url.c_str(), kCurlUrlFlags) == CURLUE_OK;
    } catch (const std::bad_alloc&) {
      // Kept as none: this post and the next go as CURLOPT_URL.
    }
  }
  if (state.parsedOk) {
    curl_easy_setopt(handle, CURLOPT_CURLU, state.parsed.get());
  } else {
    // A URL handle set before would take the text's place.
    curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  }
  state.urlOnHandle = !state.urlText.empty();
}

}  // namespace

CURL* NewEasyHandle(const std::string& cert, const std::string& key) {
  auto* state = new (std::nothrow) KeptState;
  if (state == nullptr) return nullptr;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    delete state;
    return nullptr;
  }
  curl_easy_setopt(handle, CURLOPT_PRIVATE, state);
  ApplyLastingOptions(handle, cert, key);
  return handle;
}

void FreeEasyHandle(CURL* handle) {
  if (handle == nullptr) return;
  KeptState* state = StateOf(handle);
  curl_easy_cleanup(handle);
  delete state;
}

void UsePostOptions(CURL* handle, const PostSettings& post) {
  KeptState& state = *StateOf(handle);
  UseUrl(handle, state, post.url);
  UseProxyOfTheEnvironment(handle, state);
  const long uploadBuffer =
      UploadBufferFor(post.body.size(), post.url, post.headers);
  const auto bodySize = static_cast<curl_off_t>(post.body.size());
  const bool known = state.optionsOnHandle;
  if (!known || uploadBuffer != state.uploadBuffer) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, uploadBuffer);
    state.uploadBuffer = uploadBuffer;
  }
  // Read in place until the transfer ends; with the size given, NUL bytes
  // are body bytes.
  if (!known || post.body.c_str() != state.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post.body.c_str());
    state.body = post.body.c_str();
  }
  if (!known || bodySize != state.bodySize) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    state.bodySize = bodySize;
  }
  if (!known || post.headers != state.headers) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, post.headers);
    state.headers = post.headers;
  }
  if (!known || post.answerBody != state.writeData) {
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, post.answerBody);
    state.writeData = post.answerBody;
  }
  post.answerTarget->reuseRefused = &state.reuseRefused;
  if (!known || post.answerTarget != state.headerData) {
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, post.answerTarget);
    state.headerData = post.answerTarget;
  }
  // Switching the trace off takes effect on the next post too.
  if (!known || post.verbose != state.verbose) {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, post.verbose ? 1L : 0L);
    state.verbose = post.verbose;
  }
  if (!known || post.timeoutMs != state.timeoutMs) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, post.timeoutMs);
    state.timeoutMs = post.timeoutMs;
  }
  if (state.reuseRefused) {
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
    state.reuseRefused = false;
  }
  state.optionsOnHandle = true;
}

void UseClientCertificate(CURL* handle, const std::string& cert,
                          const std::string& key) {
  if (NamesAClientCertificate(cert, key)) {
    SetClientCertificate(handle, cert, key);
  } else {
    // The handle is made what a reset makes it for a Request that never had
    // one, so that every later post, before and after the next reset,
    // presents none.
    ResetToLastingOptions(handle, cert, key);
  }
}

// libcurl counts, on the easy handle, every time a kept-alive connection
// turned out dead and the request went out again on a new one, and never
// resets that count after a success: past five, the next dead connection
// fails the post. Only curl_easy_reset clears it. The count grows only on a
// transfer that opened a connection, so a post on a kept-alive connection
// pays for one query and nothing more. libcurl 7.72 to 8.16 keep the count;
// 8.17.0 clears it at the start of every transfer ("transfer: reset retry
// count on each request"), so the reset can go once 8.17 is the oldest
// libcurl supported; until then the table says where it is needed.
void ForgetRetriesAfterNewConnection(CURL* handle, const std::string& cert,
                                     const std::string& key) {
  if (!LoadedFacts().keepsRetryCount) return;
  long connects = 0;
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) ResetToLastingOptions(handle, cert, key);
}

}  // namespace Tarvo::internal

// SPDX-License-Identifier: MIT
// The libcurl and OpenSSL stand-ins; unarmed, each calls the real one.
#include "TransportStandIns.h"

#include <Tarvo/internal/CurlNames.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace TarvoTest {
namespace {

std::atomic<int> failingEasyInits{0};
std::atomic<int> slistCalls{0};
std::atomic<int> failingSlistCall{0};
std::atomic<int> slistDelayMillis{0};
std::mutex caMutex;
std::string caFile;
std::string caPath;
std::string heldBundle;
std::atomic<bool> holding{false};
std::atomic<int> heldParses{0};
std::atomic<int> mostHeldParses{0};
std::atomic<bool> noCaFile{false};
// The names a comparison is held for (never freed: a comparison may still
// read them when the switch is gone), and its progress.
std::atomic<const std::vector<const X509_NAME*>*> heldNames{nullptr};
std::atomic<bool> comparisonTaken{false};
std::atomic<bool> comparisonHeld{false};
std::atomic<bool> holdingComparison{false};
std::atomic<bool> versionInfoTaken{false};
std::atomic<bool> versionInfoHeld{false};
std::atomic<bool> holdingVersionInfo{true};
// The subject of every certificate a parse of a named bundle gave, by that
// bundle's path (compared as addresses only, never read).
std::multimap<std::string, const X509_NAME*> parsedNames;
std::atomic<int> fileParses{0};
std::atomic<int> releasingContexts{0};
std::atomic<int> caLoadsTogether{0};
std::atomic<int> caDirectoryLoads{0};
std::atomic<int> keyGenerations{0};
// The CA file curl_version_info names in place of libcurl's (never freed).
std::atomic<const char*> caFileInVersionInfo{nullptr};
// Every path ever trusted, so that a text handed out stays valid.
std::set<std::string> caFilesSeen;
std::map<std::string, int> caFileLoads;
// For each store that has loaded a whole CA file: which file, and how often
// its flags were set since.
struct LoadedStore {
  std::string path;
  int flagWrites = 0;
};
std::map<const X509_STORE*, LoadedStore> loadedStores;
// Each certificate a parse of a named bundle gave, with that bundle's path.
std::map<const X509*, std::string> parsedCertificates;

// Puts `path` in caFile and returns what was there.
std::string ExchangeCaFile(std::string path) {
  std::lock_guard<std::mutex> lock(caMutex);
  caFilesSeen.insert(path);
  caFile.swap(path);
  return path;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string ExchangeCaPath(std::string path) {
  std::lock_guard<std::mutex> lock(caMutex);
  caFilesSeen.insert(path);
  caPath.swap(path);
  return path;
}

// A new or reset handle trusts the test CA file and directory, when they
// are trusted.
void GiveTrustedCaFile(CURL* handle) {
  std::lock_guard<std::mutex> lock(caMutex);
  if (noCaFile) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  } else if (!caFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    // libcurl's built-in CA file is an HTTPS proxy's too.
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caPath.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, caPath.c_str());
}

// The path a test bundle names on its first line (BundleMarker), "" for any
// other text.
std::string MarkedPath(const char* text, size_t size) {
  std::string marker = BundleMarker("");
  marker.pop_back();  // the line's end
  const std::string_view start(text, size);
  if (start.substr(0, marker.size()) != marker) return "";
  const size_t end = start.find('\n');
  if (end == std::string_view::npos) return "";
  return std::string(start.substr(marker.size(), end - marker.size()));
}

// The test bundle a parse reads, from the BIO it reads: a file's (as
// OpenSSL opens a CA file), a stream's over memory (as the library parses a
// copy) or a memory BIO's.
std::string BundleReadBy(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size > 0 && data != nullptr) {
    return MarkedPath(data, static_cast<size_t>(size));
  }
  FILE* file = nullptr;
  if (BIO_get_fp(bio, &file) == 1 && file != nullptr) {
    char line[4096];
    if (fileno(file) < 0) {
      // A stream over bytes in memory: read ahead, then put back.
      const long at = std::ftell(file);
      const size_t n = std::fread(line, 1, sizeof line, file);
      std::clearerr(file);
      std::fseek(file, at, SEEK_SET);
      return MarkedPath(line, n);
    }
    ++fileParses;
    const ssize_t n = pread(fileno(file), line, sizeof line, 0);
    if (n > 0) return MarkedPath(line, static_cast<size_t>(n));
  }
  return "";
}

}  // namespace

FailNextEasyInits::FailNextEasyInits(int count)
    : ScopedSwitch(failingEasyInits.exchange(count)) {}

FailNextEasyInits::~FailNextEasyInits() { failingEasyInits = previous_; }

FailSlistAppendCall::FailSlistAppendCall(int nth)
    : ScopedSwitch(failingSlistCall.exchange(slistCalls + nth)) {}

FailSlistAppendCall::~FailSlistAppendCall() { failingSlistCall = previous_; }

SlowSlistAppends::SlowSlistAppends(int millis)
    : ScopedSwitch(slistDelayMillis.exchange(millis)) {}

SlowSlistAppends::~SlowSlistAppends() { slistDelayMillis = previous_; }

TrustCaFile::TrustCaFile(const std::string& path)
    : ScopedSwitch(ExchangeCaFile(path)) {}

TrustCaFile::~TrustCaFile() { ExchangeCaFile(previous_); }

TrustCaPath::TrustCaPath(const std::string& path)
    : ScopedSwitch(ExchangeCaPath(path)) {}

TrustCaPath::~TrustCaPath() { ExchangeCaPath(previous_); }

TrustNoCaFile::TrustNoCaFile() : ScopedSwitch(noCaFile.exchange(true)) {}

TrustNoCaFile::~TrustNoCaFile() { noCaFile = previous_; }

HoldParsesOf::HoldParsesOf(const std::string& path, int most)
    : ScopedSwitch([&] {
        std::lock_guard<std::mutex> lock(caMutex);
        std::string previous = heldBundle;
        heldBundle = path;
        heldParses = 0;
        mostHeldParses = most;
        holding = true;
        return previous;
      }()) {}

HoldParsesOf::~HoldParsesOf() {
  std::lock_guard<std::mutex> lock(caMutex);
  heldBundle = previous_;
  holding = !heldBundle.empty();
}

int HeldParseCount() { return heldParses; }

HoldNameComparisonOf::HoldNameComparisonOf(const std::string& path)
    : ScopedSwitch([&] {
        std::lock_guard<std::mutex> lock(caMutex);
        auto* names = new std::vector<const X509_NAME*>;
        const auto [first, last] = parsedNames.equal_range(path);
        for (auto name = first; name != last; ++name) {
          names->push_back(name->second);
        }
        comparisonTaken = false;
        comparisonHeld = false;
        holdingComparison = true;
        heldNames = names;
        return false;
      }()) {}

HoldNameComparisonOf::~HoldNameComparisonOf() {
  heldNames = nullptr;
  holdingComparison = false;
}

bool ComparisonIsHeld() { return comparisonHeld; }

void ReleaseHeldComparison() { holdingComparison = false; }

bool VersionInfoIsHeld() { return versionInfoHeld; }

void ReleaseHeldVersionInfo() { holdingVersionInfo = false; }

int CaFileParsesFromDisk() { return fileParses; }

int ContextsReleasingBuffers() { return releasingContexts; }

int CaFileAndDirectoryLoadsTogether() { return caLoadsTogether; }

int CaDirectoryLoads() { return caDirectoryLoads; }

// Polled rather than signalled, so that a child forked while a parse waits
// can release its own copy.
void ReleaseHeldParses() { holding = false; }

std::string BundleMarker(const std::string& path) {
  return "# test bundle " + path + "\n";
}

int CaFileLoads(const std::string& path) {
  std::lock_guard<std::mutex> lock(caMutex);
  const auto found = caFileLoads.find(path);
  return found == caFileLoads.end() ? 0 : found->second;
}

int LiveStoresHolding(const std::string& path) {
  std::lock_guard<std::mutex> lock(caMutex);
  return static_cast<int>(std::count_if(
      loadedStores.begin(), loadedStores.end(),
      [&](const auto& store) { return store.second.path == path; }));
}

int MostFlagWritesAfterLoading(const std::string& path) {
  std::lock_guard<std::mutex> lock(caMutex);
  int most = 0;
  for (const auto& [store, loaded] : loadedStores) {
    if (loaded.path == path) most = std::max(most, loaded.flagWrites);
  }
  return most;
}

int KeyGenerations() { return keyGenerations; }

void NameCaFileInVersionInfoOnly(const std::string& path) {
  caFileInVersionInfo = strdup(path.c_str());
}

}  // namespace TarvoTest

extern "C" CURL* curl_easy_init() {
  using namespace TarvoTest;
  static const auto real = Next<CURL* (*)()>("curl_easy_init");
  int pending = failingEasyInits.load();
  while (pending > 0 &&
         !failingEasyInits.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) return nullptr;
  CURL* handle = real();
  if (handle != nullptr) GiveTrustedCaFile(handle);
  return handle;
}

// curl_easy_reset drops every option, the stand-in trust store's CA file
// with them; a handle that trusted it goes on trusting it.
extern "C" void curl_easy_reset(CURL* handle) {
  using namespace TarvoTest;
  static const auto real = Next<void (*)(CURL*)>("curl_easy_reset");
  real(handle);
  GiveTrustedCaFile(handle);
}

// libcurl reports its built-in CA file here; while a test CA file is
// trusted, that file is the one reported.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  using namespace TarvoTest;
  static const auto real =
      Next<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list arguments;
  // libcurl's own signature, and libcurl's own definition starts its list
  // from the same CURLINFO parameter. Clang warns that an enum undergoes
  // promotion; CURLINFO's values are ints, passed as an int on x86-64.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(arguments, info);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void* target = va_arg(arguments, void*);
  va_end(arguments);
  using Tarvo::internal::kBuiltInCaFile;
  using Tarvo::internal::kBuiltInCaPath;
  if ((info == kBuiltInCaFile || info == kBuiltInCaPath) &&
      caFileInVersionInfo != nullptr) {
    return CURLE_UNKNOWN_OPTION;
  }
  if (info == kBuiltInCaFile && noCaFile) {
    *static_cast<const char**>(target) = nullptr;
    return CURLE_OK;
  }
  if (info == kBuiltInCaFile || info == kBuiltInCaPath) {
    std::lock_guard<std::mutex> lock(caMutex);
    const std::string& trusted = info == kBuiltInCaFile ? caFile : caPath;
    if (!trusted.empty()) {
      *static_cast<const char**>(target) = caFilesSeen.find(trusted)->c_str();
      return CURLE_OK;
    }
  }
  return real(handle, info, target);
}

// With TARVO_TEST_TRANSFER_LIMIT_SECONDS set, every transfer runs with that
// limit, for the whole transfer and for its connection, in place of the ones
// its caller set. Set only for runs under valgrind, whose every thread shares
// one core at many times the CPU: there a post's own limit would measure the
// tool and the machine's load, not the code. Outcomes are otherwise untouched.
extern "C" CURLcode curl_easy_perform(CURL* handle) {
  using namespace TarvoTest;
  static const auto real = Next<CURLcode (*)(CURL*)>("curl_easy_perform");
  static const long limitMs = [] {
    const char* seconds = std::getenv("TARVO_TEST_TRANSFER_LIMIT_SECONDS");
    return seconds == nullptr ? 0L : std::atol(seconds) * 1000L;
  }();
  if (limitMs > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  }
  return real(handle);
}

// With TARVO_TEST_HOLD_VERSION_INFO set, the first call on a thread other
// than the main one waits until released. Once a CA file is named for the
// version data alone, a copy of libcurl's naming it is given.
extern "C" curl_version_info_data* curl_version_info(CURLversion stamp) {
  using namespace TarvoTest;
  static const auto real =
      Next<curl_version_info_data* (*)(CURLversion)>("curl_version_info");
  static const bool holdsVersionInfo =
      std::getenv("TARVO_TEST_HOLD_VERSION_INFO") != nullptr;
  if (holdsVersionInfo && getpid() != gettid() &&
      !versionInfoTaken.exchange(true)) {
    versionInfoHeld = true;
    while (holdingVersionInfo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    versionInfoHeld = false;
  }
  curl_version_info_data* info = real(stamp);
  const char* named = caFileInVersionInfo;
  if (named == nullptr) return info;
  static curl_version_info_data seen;
  seen = *info;
  seen.cainfo = named;
  return &seen;
}

// Counts the contexts told to give their record buffers back when idle
// (SSL_CTX_set_mode is a macro over this call).
extern "C" long SSL_CTX_ctrl(SSL_CTX* context, int command, long larg,
                             void* parg) {
  using namespace TarvoTest;
  static const auto real =
      Next<long (*)(SSL_CTX*, int, long, void*)>("SSL_CTX_ctrl");
  if (command == SSL_CTRL_MODE && (larg & SSL_MODE_RELEASE_BUFFERS) != 0) {
    ++releasingContexts;
  }
  return real(context, command, larg, parg);
}

// Every parse of a CA file's text, whoever parses it (libcurl's OpenSSL
// when it loads a CA file, or the library), counted by the test bundle it
// reads.
extern "C" STACK_OF(X509_INFO) *
    PEM_X509_INFO_read_bio_ex(BIO* bio, STACK_OF(X509_INFO) * items,
                              pem_password_cb* callback, void* data,
                              OSSL_LIB_CTX* library, const char* properties) {
  using namespace TarvoTest;
  static const auto real =
      Next<STACK_OF(X509_INFO) * (*)(BIO*, STACK_OF(X509_INFO)*,
                                     pem_password_cb*, void*, OSSL_LIB_CTX*,
                                     const char*)>("PEM_X509_INFO_read_bio_ex");
  const std::string path = BundleReadBy(bio);
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(caMutex);
    held = holding && !path.empty() && path == heldBundle &&
           heldParses < mostHeldParses;
    if (held) ++heldParses;
  }
  if (held) {
    while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  STACK_OF(X509_INFO)* parsed =
      real(bio, items, callback, data, library, properties);
  if (!path.empty()) {
    std::lock_guard<std::mutex> lock(caMutex);
    ++caFileLoads[path];
    for (int i = 0; parsed != nullptr && i < sk_X509_INFO_num(parsed); ++i) {
      X509* certificate = sk_X509_INFO_value(parsed, i)->x509;
      if (certificate != nullptr) {
        parsedCertificates[certificate] = path;
        parsedNames.emplace(path, X509_get_subject_name(certificate));
      }
    }
  }
  return parsed;
}

extern "C" int EVP_PKEY_generate(EVP_PKEY_CTX* context, EVP_PKEY** key) {
  using namespace TarvoTest;
  static const auto real =
      Next<int (*)(EVP_PKEY_CTX*, EVP_PKEY**)>("EVP_PKEY_generate");
  ++keyGenerations;
  return real(context, key);
}

// A store that takes a certificate of a parsed bundle has loaded it.
extern "C" int X509_STORE_add_cert(X509_STORE* store, X509* certificate) {
  using namespace TarvoTest;
  static const auto real =
      Next<int (*)(X509_STORE*, X509*)>("X509_STORE_add_cert");
  {
    std::lock_guard<std::mutex> lock(caMutex);
    const auto found = parsedCertificates.find(certificate);
    if (found != parsedCertificates.end() && !loadedStores.count(store)) {
      loadedStores[store] = LoadedStore{found->second, 0};
    }
  }
  return real(store, certificate);
}

// A new store may take the address of one freed before: it starts afresh.
extern "C" X509_STORE* X509_STORE_new() {
  using namespace TarvoTest;
  static const auto real = Next<X509_STORE* (*)()>("X509_STORE_new");
  X509_STORE* store = real();
  std::lock_guard<std::mutex> lock(caMutex);
  loadedStores.erase(store);
  return store;
}

extern "C" void X509_STORE_free(X509_STORE* store) {
  using namespace TarvoTest;
  static const auto real = Next<void (*)(X509_STORE*)>("X509_STORE_free");
  if (store != nullptr) {
    std::lock_guard<std::mutex> lock(caMutex);
    loadedStores.erase(store);
  }
  real(store);
}

// The first comparison that involves a held name waits; the check takes no
// lock, so that a child forked while it waits compares names unhindered.
extern "C" int X509_NAME_cmp(const X509_NAME* a, const X509_NAME* b) {
  using namespace TarvoTest;
  static const auto real =
      Next<int (*)(const X509_NAME*, const X509_NAME*)>("X509_NAME_cmp");
  const std::vector<const X509_NAME*>* names = heldNames;
  if (names != nullptr && holdingComparison && !comparisonTaken &&
      std::any_of(
          names->begin(), names->end(),
          [&](const X509_NAME* name) { return name == a || name == b; }) &&
      !comparisonTaken.exchange(true)) {
    comparisonHeld = true;
    while (holdingComparison) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    comparisonHeld = false;
  }
  return real(a, b);
}

extern "C" int X509_STORE_set_flags(X509_STORE* store, unsigned long flags) {
  using namespace TarvoTest;
  static const auto real =
      Next<int (*)(X509_STORE*, unsigned long)>("X509_STORE_set_flags");
  {
    std::lock_guard<std::mutex> lock(caMutex);
    const auto found = loadedStores.find(store);
    if (found != loadedStores.end()) ++found->second.flagWrites;
  }
  return real(store, flags);
}

extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  using namespace TarvoTest;
  static const auto real =
      Next<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
  const int call = ++slistCalls;
  if (call == failingSlistCall) return nullptr;
  if (const int millis = slistDelayMillis; millis > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  }
  return real(list, text);
}

// wolfSSL's load of CA locations into a context, as libcurl on wolfSSL calls
// it (the library finds wolfSSL's own, past this one). Never called where
// libcurl runs on another TLS library.
extern "C" int wolfSSL_CTX_load_verify_locations_ex(void* context,
                                                    const char* file,
                                                    const char* path,
                                                    unsigned flags) {
  using namespace TarvoTest;
  static const auto real =
      Next<int (*)(void*, const char*, const char*, unsigned)>(
          "wolfSSL_CTX_load_verify_locations_ex");
  if (file != nullptr && path != nullptr) ++caLoadsTogether;
  if (path != nullptr && *path != '\0') ++caDirectoryLoads;
  return real == nullptr ? 0 : real(context, file, path, flags);
}

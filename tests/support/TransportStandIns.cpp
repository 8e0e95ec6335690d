#include "TransportStandIns.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace TarvoTest {
namespace {

std::atomic<int> failingEasyInits{0};
std::atomic<int> slistCalls{0};
std::atomic<int> failingSlistCall{0};
std::mutex caMutex;
std::string caFile;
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

// A new or reset handle trusts the test CA file, when one is trusted.
void GiveTrustedCaFile(CURL* handle) {
  std::lock_guard<std::mutex> lock(caMutex);
  if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
}

}  // namespace

FailNextEasyInits::FailNextEasyInits(int count)
    : ScopedSwitch(failingEasyInits.exchange(count)) {}

FailNextEasyInits::~FailNextEasyInits() { failingEasyInits = previous_; }

FailSlistAppendCall::FailSlistAppendCall(int nth)
    : ScopedSwitch(failingSlistCall.exchange(slistCalls + nth)) {}

FailSlistAppendCall::~FailSlistAppendCall() { failingSlistCall = previous_; }

TrustCaFile::TrustCaFile(const std::string& path)
    : ScopedSwitch(ExchangeCaFile(path)) {}

TrustCaFile::~TrustCaFile() { ExchangeCaFile(previous_); }

int CaFileLoads(const std::string& path) {
  std::lock_guard<std::mutex> lock(caMutex);
  const auto found = caFileLoads.find(path);
  return found == caFileLoads.end() ? 0 : found->second;
}

int MostFlagWritesAfterLoading(const std::string& path) {
  std::lock_guard<std::mutex> lock(caMutex);
  int most = 0;
  for (const auto& [store, loaded] : loadedStores) {
    if (loaded.path == path) most = std::max(most, loaded.flagWrites);
  }
  return most;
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
  // libcurl's own signature; CURLINFO's values are ints, unchanged by the
  // promotion.
  va_start(arguments, info);  // NOLINT(clang-diagnostic-varargs)
  void* target = va_arg(arguments, void*);
  va_end(arguments);
  // CURLINFO_CAINFO (7.84.0 on), by its number for older headers.
  if (info == static_cast<CURLINFO>(CURLINFO_STRING + 61)) {
    std::lock_guard<std::mutex> lock(caMutex);
    if (!caFile.empty()) {
      *static_cast<const char**>(target) = caFilesSeen.find(caFile)->c_str();
      return CURLE_OK;
    }
  }
  return real(handle, info, target);
}

// With TARVO_TEST_TLS_BACKEND set, libcurl names that text as its TLS
// backend, as a libcurl built on another one would.
extern "C" curl_version_info_data* curl_version_info(CURLversion stamp) {
  using namespace TarvoTest;
  static const auto real =
      Next<curl_version_info_data* (*)(CURLversion)>("curl_version_info");
  curl_version_info_data* info = real(stamp);
  static const char* backend = std::getenv("TARVO_TEST_TLS_BACKEND");
  if (backend == nullptr) return info;
  static curl_version_info_data renamed = [&] {
    curl_version_info_data copy = *info;
    copy.ssl_version = backend;
    return copy;
  }();
  return &renamed;
}

// OpenSSL's loading of a whole CA file into a store, counted by path.
extern "C" int X509_STORE_load_file(X509_STORE* store, const char* path) {
  using namespace TarvoTest;
  static const auto real =
      Next<int (*)(X509_STORE*, const char*)>("X509_STORE_load_file");
  {
    std::lock_guard<std::mutex> lock(caMutex);
    ++caFileLoads[path];
    loadedStores[store] = LoadedStore{path, 0};
  }
  return real(store, path);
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
  return real(list, text);
}

#include "TransportStandIns.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace TarvoTest {
namespace {

std::atomic<int> failingEasyInits{0};
std::atomic<int> slistCalls{0};
std::atomic<int> failingSlistCall{0};
std::mutex caMutex;
std::string caFile;

// Puts `path` in caFile and returns what was there.
std::string ExchangeCaFile(std::string path) {
  std::lock_guard<std::mutex> lock(caMutex);
  caFile.swap(path);
  return path;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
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
  std::lock_guard<std::mutex> lock(caMutex);
  if (handle != nullptr && !caFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
  }
  return handle;
}

// curl_easy_reset drops every option, the stand-in trust store's CA file
// with them; a handle that trusted it goes on trusting it.
extern "C" void curl_easy_reset(CURL* handle) {
  using namespace TarvoTest;
  static const auto real = Next<void (*)(CURL*)>("curl_easy_reset");
  real(handle);
  std::lock_guard<std::mutex> lock(caMutex);
  if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
}

extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  using namespace TarvoTest;
  static const auto real =
      Next<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
  const int call = ++slistCalls;
  if (call == failingSlistCall) return nullptr;
  return real(list, text);
}

// SPDX-License-Identifier: MIT
// The table of what the loaded libcurl does, from its curl_version_info.
#include <Tarvo/internal/LoadedLibcurl.h>
#include <openssl/opensslv.h>
#include <pthread.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace Tarvo::internal {
namespace {

// The name of the TLS library in use in an ssl_version text: a libcurl
// built with several names the one in use bare and the others in
// parentheses, before it or after it ("(GnuTLS/3.7.9) OpenSSL/3.0.11").
// Null when it names none bare.
const char* NameInUse(const char* sslVersion) {
  if (sslVersion == nullptr) return nullptr;
  const char* name = sslVersion;
  while (*name == '(' || *name == ' ') {
    if (*name == '(') {
      name = std::strchr(name, ')');
      if (name == nullptr) return nullptr;
    }
    ++name;
  }
  return *name == '\0' ? nullptr : name;
}

bool Named(const char* name, const char* prefix) {
  return name != nullptr && strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

TlsLibrary LibraryNamed(const char* name) {
  const struct {
    const char* prefix;
    TlsLibrary library;
  } known[] = {
      {"OpenSSL/", TlsLibrary::kOpenSsl},   {"quictls/", TlsLibrary::kOpenSsl},
      {"LibreSSL/", TlsLibrary::kLibreSsl}, {"GnuTLS/", TlsLibrary::kGnuTls},
      {"mbedTLS/", TlsLibrary::kMbedTls},   {"wolfSSL/", TlsLibrary::kWolfSsl},
  };
  for (const auto& k : known) {
    if (Named(name, k.prefix)) return k.library;
  }
  return TlsLibrary::kOther;
}

// Whether `name` is the OpenSSL of the major version this library is built
// against ("OpenSSL/3.0.11" for OpenSSL 3): quictls and LibreSSL are other
// libraries, whose SSL_CTX is not this one's.
bool IsTheBuiltOpenSsl(const char* name) {
  if (name == nullptr || std::strncmp(name, "OpenSSL/", 8) != 0) return false;
  char* end = nullptr;
  const long major = std::strtol(name + 8, &end, 10);
  return end != name + 8 && *end == '.' && major == OPENSSL_VERSION_MAJOR;
}

// Filled under pthread_once, not as a function-local static: glibc starts a
// pthread_once over in a child of fork that interrupted it in another
// thread, where a C++ static's guard would stay taken and hang the child.
// Plain values, so that the child's run overwrites a half-written copy.
Facts loaded;
pthread_once_t loadedOnce = PTHREAD_ONCE_INIT;

void Load() { loaded = FactsOf(*curl_version_info(CURLVERSION_NOW)); }

}  // namespace

Facts FactsOf(const curl_version_info_data& info) {
  const unsigned version = info.version_num;
  const char* name = NameInUse(info.ssl_version);
  Facts facts;
  facts.tls = LibraryNamed(name);
  if (info.age >= CURLVERSION_SEVENTH) {
    facts.builtInCaFile = info.cainfo;
    facts.builtInCaPath = info.capath;
  }
  facts.sharesTrustStore =
      IsTheBuiltOpenSsl(name) && info.age >= CURLVERSION_SEVENTH &&
      (facts.builtInCaFile != nullptr || facts.builtInCaPath != nullptr);
  facts.loadsCaApart = facts.tls == TlsLibrary::kWolfSsl &&
                       version >= CURL_VERSION_BITS(7, 84, 0);
  facts.restoresItsBundle = version >= CURL_VERSION_BITS(8, 17, 0);
  facts.holdsLargeConnections = version >= CURL_VERSION_BITS(8, 14, 0);
  facts.smallSendBuffer = version >= CURL_VERSION_BITS(8, 14, 0);
  facts.mayAskForPassPhrase =
      facts.tls == TlsLibrary::kOpenSsl || facts.tls == TlsLibrary::kLibreSsl;
  facts.leavesAddressIdentityUnchecked =
      facts.tls == TlsLibrary::kMbedTls &&
      version >= CURL_VERSION_BITS(8, 5, 0) &&
      version < CURL_VERSION_BITS(8, 7, 0);
  facts.quickExit = version >= CURL_VERSION_BITS(7, 87, 0);
  facts.keepsRetryCount = version >= CURL_VERSION_BITS(7, 72, 0) &&
                          version < CURL_VERSION_BITS(8, 17, 0);
  facts.protocolsAsMaskOnly = version < CURL_VERSION_BITS(7, 85, 0);
  return facts;
}

const Facts& LoadedFacts() {
  pthread_once(&loadedOnce, Load);
  return loaded;
}

}  // namespace Tarvo::internal

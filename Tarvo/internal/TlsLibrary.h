#pragma once

// Internal, not installed: what the TLS library under the loaded libcurl
// changes for a post. Decided at run time from curl_version_info, since a
// Tarvo built once runs on whichever libcurl the host loads (OpenSSL, GnuTLS,
// mbedTLS or wolfSSL underneath).
#include <curl/curl.h>
#include <strings.h>

#include <cstring>

namespace Tarvo::internal {

enum class TlsLibrary {
  kOpenSsl,
  kLibreSsl,
  kGnuTls,
  kMbedTls,
  kWolfSsl,
  kOther
};

// The library named by libcurl's ssl_version text ("OpenSSL/3.0.11",
// "GnuTLS/3.7.9", ...). A libcurl built with several names the one in use
// bare and the others in parentheses.
inline TlsLibrary TlsLibraryNamed(const char* sslVersion) {
  if (sslVersion == nullptr) return TlsLibrary::kOther;
  const char* name = sslVersion;
  while (*name == '(' || *name == ' ') {
    if (*name == '(') {
      name = std::strchr(name, ')');
      if (name == nullptr) return TlsLibrary::kOther;
    }
    ++name;
  }
  const struct {
    const char* prefix;
    TlsLibrary library;
  } known[] = {
      // quictls is OpenSSL with QUIC added, and asks as OpenSSL does.
      {"OpenSSL/", TlsLibrary::kOpenSsl},   {"quictls/", TlsLibrary::kOpenSsl},
      {"LibreSSL/", TlsLibrary::kLibreSsl}, {"GnuTLS/", TlsLibrary::kGnuTls},
      {"mbedTLS/", TlsLibrary::kMbedTls},   {"wolfSSL/", TlsLibrary::kWolfSsl},
  };
  for (const auto& k : known) {
    if (strncasecmp(name, k.prefix, std::strlen(k.prefix)) == 0) {
      return k.library;
    }
  }
  return TlsLibrary::kOther;
}

inline TlsLibrary LoadedTlsLibrary() {
  static const TlsLibrary library =
      TlsLibraryNamed(curl_version_info(CURLVERSION_NOW)->ssl_version);
  return library;
}

// Whether an encrypted client key given without a pass phrase makes the TLS
// library ask for one on the controlling terminal, with no time limit:
// OpenSSL's and LibreSSL's default pass-phrase callback does. GnuTLS, mbedTLS
// and wolfSSL fail such a key at once, and BoringSSL's callback asks nobody.
inline bool MayAskForPassPhrase() {
  const TlsLibrary library = LoadedTlsLibrary();
  return library == TlsLibrary::kOpenSsl || library == TlsLibrary::kLibreSsl;
}

}  // namespace Tarvo::internal

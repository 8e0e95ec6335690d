// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: what the TLS library under the loaded libcurl
// changes for a post. Decided at run time from curl_version_info, since a
// Tarvo built once runs on whichever libcurl the host loads (OpenSSL, GnuTLS,
// mbedTLS or wolfSSL underneath).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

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

// Whether libcurl gives its TLS library no name to check when the server is
// named by an IP address, so that any certificate from a trusted CA passes
// there: libcurl 8.5.0 and 8.6.0 on mbedTLS. In libcurl's sources, 7.76.1
// and 7.81.0 hand mbedTLS the address as the name, 8.5.0 only a name that is
// no address, 8.14.1 and 8.21.0 the address again. 8.6 to 8.13 were not
// read: the 8.7.0 bound is the release that curl's advisory CVE-2024-2466
// names for the mend.
inline bool LeavesAddressIdentityUnchecked() {
  static const bool unchecked = [] {
    const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
    return LoadedTlsLibrary() == TlsLibrary::kMbedTls && version >= 0x080500 &&
           version < 0x080700;
  }();
  return unchecked;
}

// Whether `url`, read as libcurl reads it for the transfer (a missing scheme
// guessed), asks for TLS to a server named by an IPv4 or IPv6 address. A URL
// that libcurl cannot read is not one: the transfer fails on it unsent.
inline bool NamesServerByAddressOverTls(const std::string& url) {
  struct UrlFree {
    void operator()(CURLU* parsed) const { curl_url_cleanup(parsed); }
  };
  struct TextFree {
    void operator()(char* text) const { curl_free(text); }
  };
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  // Without the memory to read it, the URL may be one: refused.
  if (parsed == nullptr) return true;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  const CURLUcode gotScheme =
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::unique_ptr<char, TextFree> schemeText(scheme);
  if (gotScheme != CURLUE_OK || strcasecmp(scheme, "https") != 0) return false;
  const CURLUcode gotHost =
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::unique_ptr<char, TextFree> hostText(host);
  if (gotHost != CURLUE_OK) return false;
  std::string address(host);
  // An IPv6 address comes in brackets; libcurl gives its zone, if any, apart.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  in6_addr binary{};
  return inet_pton(AF_INET, address.c_str(), &binary) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &binary) == 1;
}

}  // namespace Tarvo::internal

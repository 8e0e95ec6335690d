// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: whether a post asks for TLS to a peer named by an
// IP address, read as libcurl reads the URL and the environment's proxy.
// Refused where the loaded libcurl leaves such a peer's identity unchecked
// (LoadedLibcurl.h).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace Tarvo::internal {

// The scheme and host of `url` read as libcurl reads a URL (a missing scheme
// guessed, as libcurl guesses http for a proxy given without one); false
// when libcurl cannot read it. The scheme comes in small letters, an IPv6
// host without its brackets. Out of memory, `*noMemory` is set.
inline bool ReadUrl(const char* url, std::string* scheme, std::string* host,
                    bool* noMemory) {
  struct UrlFree {
    void operator()(CURLU* parsed) const { curl_url_cleanup(parsed); }
  };
  struct TextFree {
    void operator()(char* text) const { curl_free(text); }
  };
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  *noMemory = parsed == nullptr;
  if (parsed == nullptr ||
      curl_url_set(parsed.get(), CURLUPART_URL, url,
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return false;
  }
  char* schemeText = nullptr;
  char* hostText = nullptr;
  const CURLUcode gotScheme =
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &schemeText, 0);
  const std::unique_ptr<char, TextFree> heldScheme(schemeText);
  const CURLUcode gotHost =
      curl_url_get(parsed.get(), CURLUPART_HOST, &hostText, 0);
  const std::unique_ptr<char, TextFree> heldHost(hostText);
  if (gotScheme != CURLUE_OK || gotHost != CURLUE_OK) return false;
  scheme->assign(schemeText);
  for (char& c : *scheme) c = static_cast<char>(tolower(c));
  host->assign(hostText);
  // An IPv6 address comes in brackets; libcurl gives its zone, if any, apart.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return true;
}

inline bool IsAddress(const std::string& host) {
  in6_addr binary{};
  return inet_pton(AF_INET, host.c_str(), &binary) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &binary) == 1;
}

// The proxy libcurl takes from the environment for a URL of `scheme`, since
// no proxy option is set: SCHEME_proxy (for https also HTTPS_PROXY; http_proxy
// only in small letters), else all_proxy or ALL_PROXY. Null when none.
// no_proxy is not read here: a proxy that it would skip for the host counts
// all the same.
inline const char* EnvironmentProxyFor(const std::string& scheme) {
  std::string name = scheme + "_proxy";
  const char* proxy = std::getenv(name.c_str());
  if ((proxy == nullptr || *proxy == '\0') && scheme != "http") {
    for (char& c : name) c = static_cast<char>(toupper(c));
    proxy = std::getenv(name.c_str());
  }
  for (const char* all : {"all_proxy", "ALL_PROXY"}) {
    if (proxy == nullptr || *proxy == '\0') proxy = std::getenv(all);
  }
  return proxy != nullptr && *proxy != '\0' ? proxy : nullptr;
}

// Whether a post to `url`, read as libcurl reads it for the transfer, asks
// for TLS to a peer named by an IPv4 or IPv6 address: the server of an https
// URL, or an https proxy that libcurl would take from the environment for an
// http or https URL. A URL that libcurl cannot read is not one: the transfer
// fails on it unsent.
inline bool NamesServerByAddressOverTls(const std::string& url) {
  std::string scheme;
  std::string host;
  bool noMemory = false;
  // Without the memory to read it, the URL may be one: refused.
  if (!ReadUrl(url.c_str(), &scheme, &host, &noMemory)) return noMemory;
  if (scheme == "https" && IsAddress(host)) return true;
  if (scheme != "http" && scheme != "https") return false;
  const char* proxy = EnvironmentProxyFor(scheme);
  std::string proxyScheme;
  std::string proxyHost;
  if (proxy == nullptr) return false;
  if (!ReadUrl(proxy, &proxyScheme, &proxyHost, &noMemory)) return noMemory;
  return proxyScheme == "https" && IsAddress(proxyHost);
}

}  // namespace Tarvo::internal

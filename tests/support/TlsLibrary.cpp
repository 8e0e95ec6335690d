/*
 * Tells the TLS library by matching the start of the version text that libcurl reports at run
 * time, and aborts on one it does not list, which the check for refused addresses can therefore do
 * too.
 */
#include "TlsLibrary.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TarvoTest {
namespace {

const char* SslVersion() {
  const char* version = curl_version_info(CURLVERSION_NOW)->ssl_version;
  return version == nullptr ? "" : version;
}

bool Named(const char* prefix) {
  return std::strncmp(SslVersion(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

TlsLibrary LoadedTlsLibrary() {
  if (Named("OpenSSL/")) return TlsLibrary::kOpenSsl;
  if (Named("GnuTLS/")) return TlsLibrary::kGnuTls;
  if (Named("mbedTLS/")) return TlsLibrary::kMbedTls;
  if (Named("wolfSSL/")) return TlsLibrary::kWolfSsl;
  std::fprintf(stderr, "the tests expect nothing of the TLS library \"%s\"\n",
               SslVersion());
  std::abort();
}

bool AddressesRefusedOverTls() {
  const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
  // The number holds major, minor and patch in a byte each: 8.6.0 is 0x080600 and passes, 8.7.0 is
  // 0x080700 and does not.
  return LoadedTlsLibrary() == TlsLibrary::kMbedTls && version >= 0x080500 &&
         version < 0x080700;
}

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// Which TLS library the loaded libcurl runs on, and the tests' row for each.
#include "TlsBackend.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PostOutcome.h"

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

TlsBackend LoadedTlsBackend() {
  if (Named("OpenSSL/")) return TlsBackend::kOpenSsl;
  if (Named("GnuTLS/")) return TlsBackend::kGnuTls;
  if (Named("mbedTLS/")) return TlsBackend::kMbedTls;
  if (Named("wolfSSL/")) return TlsBackend::kWolfSsl;
  std::fprintf(stderr, "the tests expect nothing of the TLS library \"%s\"\n",
               SslVersion());
  std::abort();
}

bool AddressesRefusedOverTls() {
  const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
  return LoadedTlsBackend() == TlsBackend::kMbedTls && version >= 0x080500 &&
         version < 0x080700;
}

bool StoreIsShared() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->age >= CURLVERSION_SEVENTH && Named("OpenSSL/3.");
}

bool BuffersReleasedWhenIdle() {
  return StoreIsShared() && LibcurlAtLeast(8, 14);
}

const TlsExpectations& ExpectedOfTls() {
  static const TlsExpectations expected = [] {
    // libcurl 8.16 and later fail OpenSSL's unusable keys as a bad argument.
    const CURLcode opensslKey = LibcurlAtLeast(8, 16)
                                    ? CURLE_BAD_FUNCTION_ARGUMENT
                                    : CURLE_SSL_CERTPROBLEM;
    // clang-format off
    const TlsExpectations rows[] = {
      // library, untrusted CA, missing certificate, unusable key,
      // key of another certificate, CA file without certificates, TLS 1.3,
      // the server's refusal of the client certificate at any stage
      {TlsBackend::kOpenSsl, CURLE_PEER_FAILED_VERIFICATION,
       CURLE_SSL_CERTPROBLEM, opensslKey, opensslKey,
       CURLE_SSL_CACERT_BADFILE, true, false},
      {TlsBackend::kGnuTls, CURLE_PEER_FAILED_VERIFICATION,
       CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CONNECT_ERROR,
       CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, true, true},
      {TlsBackend::kMbedTls, CURLE_PEER_FAILED_VERIFICATION,
       CURLE_SSL_CERTPROBLEM, CURLE_SSL_CERTPROBLEM,
       CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CACERT_BADFILE, false, false},
      // wolfSSL does not refuse a key that is not the certificate's before
      // the handshake: the server refuses the certificate after it.
      {TlsBackend::kWolfSsl, CURLE_SSL_CACERT_BADFILE,
       CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CONNECT_ERROR,
       CURLE_RECV_ERROR, CURLE_SSL_CACERT_BADFILE, true, false},
    };
    // clang-format on
    for (const TlsExpectations& row : rows) {
      if (row.library == LoadedTlsBackend()) return row;
    }
    std::abort();
  }();
  return expected;
}

bool FailedAs(const PostOutcome& outcome, CURLcode expected) {
  if (expected == CURLE_SEND_ERROR || expected == CURLE_RECV_ERROR) {
    return outcome == TransferFailure(CURLE_SEND_ERROR) ||
           outcome == TransferFailure(CURLE_RECV_ERROR);
  }
  return outcome == TransferFailure(expected);
}

}  // namespace TarvoTest

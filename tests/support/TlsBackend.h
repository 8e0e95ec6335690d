// SPDX-License-Identifier: MIT
// The TLS backend under the loaded libcurl, as the tests name it, and what
// the tests expect of it and of the loaded libcurl's version where they
// differ. The library's own table (Tarvo/internal/LoadedLibcurl.h) is not
// read here: these are the expectations it is held to.
#pragma once

#include <curl/curl.h>

#include "PostOutcome.h"

namespace TarvoTest {

enum class TlsBackend { kOpenSsl, kGnuTls, kMbedTls, kWolfSsl };

// From curl_version_info's ssl_version; on a library the tests have no
// expectations for, the run ends with a message that names it.
TlsBackend LoadedTlsBackend();

// Whether Tarvo refuses TLS to a server named by an IP address, as a server
// that failed verification: where libcurl would give the TLS library no name
// to check (libcurl 8.5.0 and 8.6.0 on mbedTLS).
bool AddressesRefusedOverTls();

// Whether the library verifies against its shared store: libcurl on the
// OpenSSL 3 it is built with, from 7.70 on (where curl_version_info names
// libcurl's CA file and directory). Elsewhere libcurl loads the bundle for
// every connection itself.
bool StoreIsShared();

// Whether the shared store's connections give their TLS record buffers back
// when idle: from libcurl 8.14 on, whose connections hold twice as much.
bool BuffersReleasedWhenIdle();

// What a post meets where the TLS libraries under libcurl differ, as
// measured with libcurl 8.5.0 and 8.21.0 on each (mbedTLS 2.28: 8.5.0 only)
// and with OpenSSL on every version of the range.
struct TlsExpectations {
  TlsBackend library;
  // A server whose chain ends at a CA nobody trusts.
  CURLcode untrustedCa;
  // The client certificate file is missing.
  CURLcode missingCertificate;
  // The key file is missing, or encrypted and no pass phrase given.
  CURLcode unusableKey;
  // The key is another certificate's.
  CURLcode keyOfAnotherCertificate;
  // libcurl's CA file holds no certificate (empty, or text that is none).
  CURLcode caFileWithoutCertificates;
  // Whether a handshake can be TLS 1.3 (libcurl on mbedTLS 2.28: 1.2 at most).
  bool tls13;
  // Whether a server's refusal of the client certificate can meet libcurl
  // in the handshake or after it over either TLS version (GnuTLS: seen in
  // the handshake over TLS 1.3, and after it over TLS 1.2 under libcurl
  // 8.21). Elsewhere it ends a TLS 1.2 handshake, and comes after a TLS 1.3
  // one, as a send or receive error.
  bool refusalAtAnyStage;
};

// The row of the loaded TLS library.
const TlsExpectations& ExpectedOfTls();

// Whether the post failed as libcurl fails with `expected`, where a send or
// a receive error stands for the server's refusal after a TLS 1.3
// handshake: that meets libcurl while it sends the request or while it waits
// for the answer, whichever the timing makes it (both seen on 7.88.1, 8.5.0
// and 8.21.0), so either is that failure.
bool FailedAs(const PostOutcome& outcome, CURLcode expected);

}  // namespace TarvoTest

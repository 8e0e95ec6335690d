// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: what the loaded libcurl does that Tarvo decides
// on, in one table. A Tarvo built once runs on whichever libcurl the host
// loads (any version of the supported range, on OpenSSL, GnuTLS, mbedTLS or
// wolfSSL), so every such decision is read from curl_version_info at run
// time, here and nowhere else.
#include <curl/curl.h>

namespace Tarvo::internal {

// The TLS library a libcurl runs on, as its ssl_version names it.
enum class TlsLibrary {
  kOpenSsl,  // quictls too: OpenSSL with QUIC added
  kLibreSsl,
  kGnuTls,
  kMbedTls,
  kWolfSsl,
  kOther
};

struct Facts {
  TlsLibrary tls = TlsLibrary::kOther;
  // libcurl runs on the very OpenSSL this library is built against (only
  // then is the SSL_CTX it hands the context callback one of Tarvo's) and
  // names a CA file or directory it gives every handle (below): the shared
  // trust store (TrustStore.h) is used. Elsewhere libcurl loads its own
  // bundle, as it always has: the store would not know what to trust (a
  // libcurl that names neither may fall back on OpenSSL's default paths).
  bool sharesTrustStore = false;
  // libcurl runs on wolfSSL and can say which CA file and directory it would
  // load (7.84 on): the two are loaded into each connection apart
  // (WolfSslCaLoad.h), since libcurl's one call for both costs about a
  // parse of the whole file for every entry of the directory (wolfSSL
  // 5.5.4).
  bool loadsCaApart = false;
  // The CA file and directory libcurl gives every new or reset handle, as
  // curl_version_info names them (its cainfo and capath, 7.70 on): libcurl
  // fills both fields from the build-time texts that its handle set-up
  // copies (CURL_CA_BUNDLE and CURL_CA_PATH in 7.76.1's and 7.81.0's url.c
  // and version.c), the same texts that CURLINFO_CAINFO and CURLINFO_CAPATH
  // return from 7.84 on. Null where libcurl has none. libcurl's own, never
  // freed.
  const char* builtInCaFile = nullptr;
  const char* builtInCaPath = nullptr;
  // From 8.17.0 on, a CA file and directory set to none no longer mean none:
  // libcurl puts its built-in ones back when a transfer starts and loads the
  // whole file for every connection beside the shared store; a placeholder
  // CA blob takes the place of the file there.
  bool restoresItsBundle = false;
  // From 8.14 on libcurl no longer has OpenSSL give an idle connection's
  // record buffers back (7.76.1, 7.88.1 and 8.5.0 do; 8.14.1 and 8.21.0 do
  // not) and holds about twice as much per connection: the shared store's
  // connections ask for it there.
  bool holdsLargeConnections = false;
  // From 8.14 on a body that fits libcurl's smallest send buffer (16 KiB)
  // is sent from that one instead of the 64 KiB default, which halves what
  // a connected handle holds there. Older libcurls keep their default:
  // 8.5.0 with 16 KiB lets a request whose head outgrows it wait for the
  // time limit.
  bool smallSendBuffer = false;
  // An encrypted client key given without a pass phrase makes the TLS
  // library ask for one on the controlling terminal, with no time limit:
  // OpenSSL's and LibreSSL's default callback does. GnuTLS, mbedTLS and
  // wolfSSL fail such a key at once.
  bool mayAskForPassPhrase = false;
  // libcurl gives its TLS library no name to check when the server is named
  // by an IP address, so that any certificate from a trusted CA passes
  // there: 8.5.0 and 8.6.0 on mbedTLS (libcurl's sources: 7.76.1 and 7.81.0
  // hand mbedTLS the address, 8.5.0 only a name that is no address, 8.14.1
  // and 8.21.0 the address again; 8.7.0 is the release that curl's advisory
  // CVE-2024-2466 names for the mend).
  bool leavesAddressIdentityUnchecked = false;
  // From 7.87 on libcurl knows CURLOPT_QUICK_EXIT and leaves a hung resolver
  // thread to end by itself; an older one always waits for it.
  bool quickExit = false;
  // 7.72 to 8.16 count the retries on a dead kept-alive connection on the
  // handle and never reset that count (8.17.0 resets it for every
  // transfer): only curl_easy_reset clears it.
  bool keepsRetryCount = false;
  // Before 7.85 libcurl ignores the protocols as text
  // (CURLOPT_PROTOCOLS_STR): only the bit mask restricts them.
  bool protocolsAsMaskOnly = false;
};

// The table's rows for the libcurl that `info` describes. A pure function
// of it: nothing but the fields of `info` is read.
Facts FactsOf(const curl_version_info_data& info);

// FactsOf the loaded libcurl, computed once for the process (also in a
// child forked while another thread computed them).
const Facts& LoadedFacts();

}  // namespace Tarvo::internal

// The TLS library under the loaded libcurl, as the tests name it, and what
// the tests expect of it where the libraries differ.
#pragma once

namespace TarvoTest {

enum class TlsLibrary { kOpenSsl, kGnuTls, kMbedTls, kWolfSsl };

// From curl_version_info's ssl_version; on a library the tests have no
// expectations for, the run ends with a message that names it.
TlsLibrary LoadedTlsLibrary();

// Whether Tarvo refuses TLS to a server named by an IP address, as a server
// that failed verification: where libcurl would give the TLS library no name
// to check (libcurl 8.5.0 and 8.6.0 on mbedTLS).
bool AddressesRefusedOverTls();

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: libcurl's CA file and CA directory loaded into a
// wolfSSL connection in two calls instead of one.
//
// libcurl on wolfSSL loads its CA file and CA directory into every new
// connection's context with one call of
// wolfSSL_CTX_load_verify_locations_ex, which on wolfSSL 5.5.4 costs about a
// parse of the whole file for every entry of the directory, where the file,
// then the directory, in two calls cost one parse each.
// Where the loaded libcurl allows it (Facts::loadsCaApart,
// LoadedLibcurl.h), libcurl loads neither, and every new connection loads
// the file, then the directory, each once, from disk as libcurl would: the
// same certificates, read afresh for each connection, with libcurl's checks
// (the host name among them) untouched. A connection fails where libcurl's
// one call would have failed it, with libcurl's code for a CA file it
// cannot load. Nothing is shared between connections.
#include <curl/curl.h>

namespace Tarvo::internal {

// Sets on the handle, when it is created and again after every
// curl_easy_reset, what makes its new connections load the CA file and
// directory apart: libcurl itself loads a CA blob that trusts nothing in
// their place. Does nothing elsewhere.
void LoadCaApart(CURL* handle);

}  // namespace Tarvo::internal

// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: one parsed trust store for the whole process.
//
// libcurl parses the whole CA bundle into a private OpenSSL store for every
// easy handle, which costs a new Request most of the CPU of its first HTTPS
// post and most of the memory it holds while connected. When libcurl's TLS
// backend is OpenSSL, every new connection of every Request verifies the
// server against one store instead, built from the CA file and CA directory
// libcurl would use (its built-in defaults, as it reports them) with
// the verification flags libcurl sets. The anchors and libcurl's checks,
// the host name included, stay what they are. With any other backend
// nothing changes.
#include <curl/curl.h>

namespace Tarvo::internal {

// Sets on the handle, when it is created and again after every
// curl_easy_reset (which drops it), what makes its new connections take the
// shared store and keeps libcurl from loading the bundle itself. A
// kept-alive connection is not affected.
//
// The store is built on the first new connection, under a lock, and built
// again when the CA file or directory has changed (identity, size or
// modification time, looked at whenever a new connection is set up); a
// connection keeps the store it was given. A store that cannot be built
// fails the connection as libcurl fails an unreadable CA file.
void UseSharedTrustStore(CURL* handle);

// Drops the process's reference (Request::Dispose); connections still open
// keep theirs. The next new connection builds the store again.
void ReleaseSharedTrustStore();

}  // namespace Tarvo::internal

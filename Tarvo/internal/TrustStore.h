// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: one parsed trust store for the whole process.
//
// libcurl parses the whole CA bundle into a private OpenSSL store for every
// connection, which costs a new Request most of the CPU of its first HTTPS
// post and most of the memory it holds while connected. Where the loaded
// libcurl allows it (Facts::sharesTrustStore, LoadedLibcurl.h), every new
// connection of every Request verifies the server against one parsed copy
// of libcurl's CA file instead, and looks the CA directory up as libcurl's
// own store would, with the verification flags libcurl sets. The anchors and
// libcurl's checks, the host name included, stay what they are. Elsewhere
// nothing changes: libcurl loads the bundle itself.
#include <curl/curl.h>

namespace Tarvo::internal {

// Sets on the handle, when it is created and again after every
// curl_easy_reset (which drops it), what makes its new connections take the
// shared store and keeps libcurl from loading the bundle itself (where
// libcurl restores its bundle, a CA blob that trusts nothing takes the place
// of its file). A
// kept-alive connection is not affected.
//
// Every new connection reads the CA file whole and is given the copy parsed
// from those very bytes, read as OpenSSL reads a CA file: the one parsed
// before when they are the same, otherwise a new one, parsed outside the
// lock by one thread at a time (a connection that finds the file unchanged
// never waits for it, one that finds other bytes waits 1 s at most, then
// parses them itself). A CA file over 8 MiB, or no plain file, is not
// copied: OpenSSL loads it for that connection, as for libcurl alone. The CA
// directory is looked up afresh for each connection. A connection keeps
// what it was given. A file that cannot be read or parsed fails the
// connection as libcurl fails an unreadable CA file; the copy is dropped
// whenever the file no longer gives it. A child of fork starts with no
// parse under way and no lock of the store's taken.
void UseSharedTrustStore(CURL* handle);

// Drops the process's reference (Request::Dispose); connections still open
// keep theirs. The next new connection parses the file again.
void ReleaseSharedTrustStore();

}  // namespace Tarvo::internal

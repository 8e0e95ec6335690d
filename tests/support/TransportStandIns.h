#pragma once

#include <string>

// Test-only stand-ins for three libcurl entry points, defined in the test
// executable so that they take the place of libcurl's own for libTarvo.so too
// (the dynamic linker binds the library's calls to the executable's symbols
// first). Unarmed, each forwards to libcurl. The library itself has no hook.
namespace TarvoTest {

// The next curl_easy_init() calls on any thread give no handle, `count` times.
void FailNextEasyInits(int count);

// Of the following curl_slist_append() calls, the one numbered `nth` (1 is
// the next) gives no list, as when memory runs out. 0 disarms.
void FailSlistAppendCall(int nth);

// Every easy handle created or reset from now on trusts the CA certificates
// in this PEM file instead of the system store (empty: the system store
// again). This
// stands in for installing a test CA into the system trust store; the library
// still sets no CA option of its own.
void TrustCaFile(const std::string& path);

}  // namespace TarvoTest

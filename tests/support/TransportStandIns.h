#pragma once

#include <string>

#include "ScopedSwitch.h"

// Test-only stand-ins for three libcurl entry points, defined in the test
// executable so that they take the place of libcurl's own for libTarvo.so too
// (the dynamic linker binds the library's calls to the executable's symbols
// first). Unarmed, each forwards to libcurl. The library itself has no hook.
// Each switch below is armed while its object lives, on every thread.
namespace TarvoTest {

// The next curl_easy_init() calls give no handle, `count` times.
class FailNextEasyInits : ScopedSwitch<int> {
 public:
  [[nodiscard]] explicit FailNextEasyInits(int count);
  ~FailNextEasyInits();
};

// Of the following curl_slist_append() calls, the one numbered `nth` (1 is
// the next) gives no list, as when memory runs out.
class FailSlistAppendCall : ScopedSwitch<int> {
 public:
  [[nodiscard]] explicit FailSlistAppendCall(int nth);
  ~FailSlistAppendCall();
};

// Every easy handle created or reset meanwhile trusts the CA certificates in
// this PEM file instead of the system store (empty: the system store). This
// stands in for installing a test CA into the system trust store; the library
// still sets no CA option of its own.
class TrustCaFile : ScopedSwitch<std::string> {
 public:
  [[nodiscard]] explicit TrustCaFile(const std::string& path);
  ~TrustCaFile();
};

}  // namespace TarvoTest

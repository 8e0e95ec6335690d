// SPDX-License-Identifier: MIT
// Stand-ins for libcurl and OpenSSL calls, to fail, redirect or count them.
#pragma once

#include <string>

#include "ScopedSwitch.h"

// Test-only stand-ins for five libcurl entry points and OpenSSL's for
// parsing CA files, for stores and for making keys, defined in the test
// executable so that they take the place of the real ones for libTarvo.so
// and libcurl too (the dynamic linker binds their calls to the executable's
// symbols first). Unarmed, each forwards to the real one. The library itself
// has no hook. Each switch below is armed while its object lives, on every
// thread.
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

// Every curl_slist_append() call takes `millis` milliseconds longer, as on
// a host too loaded to build a header list quickly.
class SlowSlistAppends : ScopedSwitch<int> {
 public:
  [[nodiscard]] explicit SlowSlistAppends(int millis);
  ~SlowSlistAppends();
};

// libcurl's default CA file is this PEM file while the object lives, in
// place of the system's (empty: the system's): every easy handle created or
// reset meanwhile is given it (for an HTTPS proxy too), and libcurl reports
// it as its built-in CA file. This stands in for installing a test CA into the
// system trust store; the library still sets no CA file of its own. The
// system's CA directory stays trusted.
class TrustCaFile : ScopedSwitch<std::string> {
 public:
  [[nodiscard]] explicit TrustCaFile(const std::string& path);
  ~TrustCaFile();
};

// libcurl's default CA directory is this one while the object lives, in place
// of the system's, as TrustCaFile does for the CA file.
class TrustCaPath : ScopedSwitch<std::string> {
 public:
  [[nodiscard]] explicit TrustCaPath(const std::string& path);
  ~TrustCaPath();
};

// libcurl has no default CA file while the object lives, as one built with
// its CA bundle set to none: every easy handle created or reset meanwhile is
// given none, and libcurl reports none. Its CA directory stays as it is.
class TrustNoCaFile : ScopedSwitch<bool> {
 public:
  [[nodiscard]] TrustNoCaFile();
  ~TrustNoCaFile();
};

// The first line a test bundle at `path` starts with (a comment to OpenSSL),
// by which its parses are counted.
std::string BundleMarker(const std::string& path);

// While the object lives, every parse of the test bundle at `path` (the
// first `most` of them, when given) waits before it starts, in whatever
// thread it runs, until the object is gone or ReleaseHeldParses() is called;
// HeldParseCount() says how many have waited so far.
class HoldParsesOf : ScopedSwitch<std::string> {
 public:
  [[nodiscard]] explicit HoldParsesOf(const std::string& path,
                                      int most = 1 << 30);
  ~HoldParsesOf();
};
int HeldParseCount();
void ReleaseHeldParses();

// While the object lives, the first comparison of a name (X509_NAME_cmp)
// that involves the subject of a certificate parsed from the test bundle at
// `path` before the object was made waits, in whatever thread it runs, until
// the object is gone or ReleaseHeldComparison() is called; later ones do not
// wait. ComparisonIsHeld() says whether one waits now. The check takes no
// lock: a child forked while one waits may compare names.
class HoldNameComparisonOf : ScopedSwitch<bool> {
 public:
  [[nodiscard]] explicit HoldNameComparisonOf(const std::string& path);
  ~HoldNameComparisonOf();
};
bool ComparisonIsHeld();
void ReleaseHeldComparison();

// TARVO_TEST_HOLD_VERSION_INFO, when set in the environment, makes the first
// call of curl_version_info() on a thread other than the main one wait until
// ReleaseHeldVersionInfo() is called (polled, so that a child forked
// meanwhile can release its own copy); VersionInfoIsHeld() says whether one
// waits now. For a child process.
bool VersionInfoIsHeld();
void ReleaseHeldVersionInfo();

// How many times the text of the test bundle at `path` (one that starts with
// its BundleMarker) has been parsed so far, by libcurl's OpenSSL loading it
// as a CA file or by the library.
int CaFileLoads(const std::string& path);

// How many TLS contexts have been told, so far, to give their record
// buffers back while a connection is idle (SSL_MODE_RELEASE_BUFFERS).
int ContextsReleasingBuffers();

// How many times a wolfSSL context has been given a CA file and a CA
// directory to load in one call (as libcurl on wolfSSL loads them), so far.
int CaFileAndDirectoryLoadsTogether();
// Of all such calls, those that named a CA directory, alone or with a file.
int CaDirectoryLoads();

// How many times OpenSSL has parsed any CA file as it loads one from disk
// (as libcurl has it load its CA file), test bundle or not, so far.
int CaFileParsesFromDisk();

// Of the stores that loaded the CA file at `path`, the most calls of
// X509_STORE_set_flags that one of them has had since it loaded it.
int MostFlagWritesAfterLoading(const std::string& path);

// How many stores that hold certificates parsed from the test bundle at
// `path` are alive now (not yet given to X509_STORE_free): a parsed copy of
// it, and every connection's store that took one of its certificates.
int LiveStoresHolding(const std::string& path);

// How many keys OpenSSL has generated in this process so far: every key
// made through its EVP interface (EVP_PKEY_keygen and EVP_PKEY_Q_keygen
// included) is made by EVP_PKEY_generate, which this counts.
int KeyGenerations();

// From now on, for the rest of the process, libcurl is seen as one before
// 7.84 whose built-in CA file is `path`: curl_version_info names it (its
// cainfo) and curl_easy_getinfo knows neither CURLINFO_CAINFO nor
// CURLINFO_CAPATH. The library reads the version data once, at its first
// Request: call this before that.
void NameCaFileInVersionInfoOnly(const std::string& path);

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// What the library decides from the libcurl it runs on, fed made-up version
// data: every libcurl of the range and every TLS library in one binary,
// whichever libcurl this run loads.
#include <Tarvo/internal/LoadedLibcurl.h>
#include <Tarvo/internal/PeerAddress.h>
#include <Tarvo/internal/PostOptions.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Tarvo::internal::Facts;
using Tarvo::internal::FactsOf;
using Tarvo::internal::TlsLibrary;

curl_version_info_data VersionData(unsigned version, const char* sslVersion) {
  curl_version_info_data info{};
  info.age = CURLVERSION_NOW;
  info.version = "made up";
  info.version_num = version;
  info.ssl_version = sslVersion;
  info.cainfo = "/etc/ssl/certs/ca-certificates.crt";
  info.capath = "/etc/ssl/certs";
  return info;
}

constexpr unsigned V(unsigned major, unsigned minor, unsigned patch) {
  return major << 16 | minor << 8 | patch;
}

// The OpenSSL this library is built with, and another major version.
const std::string kBuiltOpenSsl =
    "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".0.11";
const std::string kOtherOpenSsl =
    "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR == 1 ? 3 : 1) + ".1.1w";

// The decisions that follow the TLS library and the version together.
TEST(LoadedLibcurl, TlsLibraryInUseDecides) {
  const std::string bracketedBefore = "(GnuTLS/3.7.9) " + kBuiltOpenSsl;
  const std::string bracketedAfter = kBuiltOpenSsl + " (GnuTLS/3.7.9)";
  const std::string openSslBracketed = "(" + kBuiltOpenSsl + ") GnuTLS/3.7.9";
  const std::string mbedAfterOpenSsl = "(" + kBuiltOpenSsl + ") mbedTLS/2.28.8";
  const struct {
    const char* name;
    unsigned version;
    const char* ssl;
    TlsLibrary tls;
    bool sharesTrustStore;
    bool mayAskForPassPhrase;
    bool leavesAddressIdentityUnchecked;
  } cases[] = {
      // name, version, ssl_version, library, shared store, pass phrase,
      // address identity unchecked
      {"OpenSSL at 8.21", V(8, 21, 0), kBuiltOpenSsl.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
      {"OpenSSL at 7.84.0", V(7, 84, 0), kBuiltOpenSsl.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
      {"OpenSSL at 7.83.1", V(7, 83, 1), kBuiltOpenSsl.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
      {"OpenSSL at 7.76.1", V(7, 76, 1), kBuiltOpenSsl.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
      {"another major OpenSSL", V(8, 21, 0), kOtherOpenSsl.c_str(),
       TlsLibrary::kOpenSsl, false, true, false},
      {"small letters", V(8, 21, 0), "openssl/3.0.11", TlsLibrary::kOpenSsl,
       false, true, false},
      {"quictls", V(8, 5, 0), "quictls/3.1.4", TlsLibrary::kOpenSsl, false,
       true, false},
      {"LibreSSL", V(8, 5, 0), "LibreSSL/3.8.2", TlsLibrary::kLibreSsl, false,
       true, false},
      {"GnuTLS", V(8, 5, 0), "GnuTLS/3.7.9", TlsLibrary::kGnuTls, false, false,
       false},
      {"wolfSSL", V(8, 5, 0), "wolfSSL/5.6.6", TlsLibrary::kWolfSsl, false,
       false, false},
      {"BoringSSL", V(8, 5, 0), "BoringSSL", TlsLibrary::kOther, false, false,
       false},
      {"no TLS", V(8, 5, 0), nullptr, TlsLibrary::kOther, false, false, false},
      {"only bracketed names", V(8, 5, 0), "(OpenSSL/3.0.11)",
       TlsLibrary::kOther, false, false, false},
      {"in use after a bracketed one", V(8, 5, 0), bracketedBefore.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
      {"in use before a bracketed one", V(8, 5, 0), bracketedAfter.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
      {"OpenSSL bracketed, GnuTLS in use", V(8, 5, 0), openSslBracketed.c_str(),
       TlsLibrary::kGnuTls, false, false, false},
      {"OpenSSL bracketed, mbedTLS in use at 8.5.0", V(8, 5, 0),
       mbedAfterOpenSsl.c_str(), TlsLibrary::kMbedTls, false, false, true},
      // The window of libcurl on mbedTLS that checks no address: 8.5.0 and
      // 8.6.0, and no release on either side.
      {"mbedTLS at 8.4.0", V(8, 4, 0), "mbedTLS/3.5.1", TlsLibrary::kMbedTls,
       false, false, false},
      {"mbedTLS at 8.5.0", V(8, 5, 0), "mbedTLS/2.28.8", TlsLibrary::kMbedTls,
       false, false, true},
      {"mbedTLS at 8.6.0", V(8, 6, 0), "mbedTLS/3.5.1", TlsLibrary::kMbedTls,
       false, false, true},
      {"mbedTLS at 8.7.0", V(8, 7, 0), "mbedTLS/3.5.1", TlsLibrary::kMbedTls,
       false, false, false},
      {"mbedTLS at 8.14.1", V(8, 14, 1), "mbedTLS/3.6.3", TlsLibrary::kMbedTls,
       false, false, false},
      {"mbedTLS at 7.81.0", V(7, 81, 0), "mbedTLS/2.28.0", TlsLibrary::kMbedTls,
       false, false, false},
      {"OpenSSL at 8.6.0", V(8, 6, 0), kBuiltOpenSsl.c_str(),
       TlsLibrary::kOpenSsl, true, true, false},
  };
  for (const auto& c : cases) {
    const Facts facts = FactsOf(VersionData(c.version, c.ssl));
    EXPECT_EQ(facts.tls, c.tls) << c.name;
    EXPECT_EQ(facts.sharesTrustStore, c.sharesTrustStore) << c.name;
    EXPECT_EQ(facts.mayAskForPassPhrase, c.mayAskForPassPhrase) << c.name;
    EXPECT_EQ(facts.leavesAddressIdentityUnchecked,
              c.leavesAddressIdentityUnchecked)
        << c.name;
  }
}

// wolfSSL's CA file and directory loaded apart: on wolfSSL alone, and only
// where libcurl names the two (7.84 on).
TEST(LoadedLibcurl, CaLoadedApartOnWolfSslAlone) {
  const struct {
    const char* name;
    unsigned version;
    const char* ssl;
    bool loadsCaApart;
  } cases[] = {
      {"wolfSSL at 8.21.0", V(8, 21, 0), "wolfSSL/5.5.4", true},
      {"wolfSSL at 8.5.0", V(8, 5, 0), "wolfSSL/5.5.4", true},
      {"wolfSSL at 7.84.0", V(7, 84, 0), "wolfSSL/5.5.4", true},
      {"wolfSSL at 7.83.1: no CA file to name", V(7, 83, 1), "wolfSSL/5.5.4",
       false},
      {"wolfSSL bracketed, OpenSSL in use", V(8, 5, 0),
       "(wolfSSL/5.5.4) OpenSSL/3.0.11", false},
      {"OpenSSL in use, wolfSSL bracketed", V(8, 5, 0),
       "OpenSSL/3.0.11 (wolfSSL/5.5.4)", false},
      {"OpenSSL", V(8, 21, 0), kBuiltOpenSsl.c_str(), false},
      {"GnuTLS", V(8, 21, 0), "GnuTLS/3.7.9", false},
      {"mbedTLS", V(8, 5, 0), "mbedTLS/2.28.3", false},
      {"no TLS", V(8, 21, 0), nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FactsOf(VersionData(c.version, c.ssl)).loadsCaApart,
              c.loadsCaApart)
        << c.name;
  }
}

// The CA file and directory are the ones curl_version_info names; a libcurl
// whose version data is too old to name them (before 7.70) shares no store.
TEST(LoadedLibcurl, CaFileAndDirectoryComeFromTheVersionData) {
  curl_version_info_data info = VersionData(V(7, 76, 1), kBuiltOpenSsl.c_str());
  info.cainfo = "/the/bundle.pem";
  info.capath = "/the/folder";
  const Facts named = FactsOf(info);
  EXPECT_STREQ(named.builtInCaFile, "/the/bundle.pem");
  EXPECT_STREQ(named.builtInCaPath, "/the/folder");
  EXPECT_TRUE(named.sharesTrustStore);
  info.cainfo = nullptr;
  info.capath = nullptr;
  const Facts none = FactsOf(info);
  EXPECT_EQ(none.builtInCaFile, nullptr);
  EXPECT_EQ(none.builtInCaPath, nullptr);
  // A libcurl that names neither may fall back on OpenSSL's default paths,
  // which a shared store would not know: it loads what it loads.
  EXPECT_FALSE(none.sharesTrustStore);
  info.cainfo = nullptr;
  info.capath = "/the/folder";
  EXPECT_TRUE(FactsOf(info).sharesTrustStore);
  info.cainfo = "/the/bundle.pem";
  info.capath = "/the/folder";
  info.age = CURLVERSION_SIXTH;
  const Facts tooOld = FactsOf(info);
  EXPECT_EQ(tooOld.builtInCaFile, nullptr);
  EXPECT_EQ(tooOld.builtInCaPath, nullptr);
  EXPECT_FALSE(tooOld.sharesTrustStore);
}

// The decisions that follow the version alone, at each side of each bound.
TEST(LoadedLibcurl, VersionDecides) {
  const struct {
    unsigned version;
    bool restoresItsBundle;
    bool holdsLargeConnections;
    bool smallSendBuffer;
    bool quickExit;
    bool keepsRetryCount;
    bool protocolsAsMaskOnly;
  } cases[] = {
      // version, restores its bundle, large connections, small send
      // buffer, quick exit, keeps the retry count, protocols as a mask only
      {V(7, 71, 1), false, false, false, false, false, true},
      {V(7, 72, 0), false, false, false, false, true, true},
      {V(7, 76, 1), false, false, false, false, true, true},
      {V(7, 84, 0), false, false, false, false, true, true},
      {V(7, 85, 0), false, false, false, false, true, false},
      {V(7, 86, 0), false, false, false, false, true, false},
      {V(7, 87, 0), false, false, false, true, true, false},
      {V(8, 5, 0), false, false, false, true, true, false},
      {V(8, 13, 0), false, false, false, true, true, false},
      {V(8, 13, 255), false, false, false, true, true, false},
      {V(8, 14, 0), false, true, true, true, true, false},
      {V(8, 14, 1), false, true, true, true, true, false},
      {V(8, 16, 0), false, true, true, true, true, false},
      {V(8, 16, 255), false, true, true, true, true, false},
      {V(8, 17, 0), true, true, true, true, false, false},
      {V(8, 21, 0), true, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    const Facts facts = FactsOf(VersionData(c.version, kBuiltOpenSsl.c_str()));
    const std::string name = std::to_string(c.version >> 16) + "." +
                             std::to_string(c.version >> 8 & 0xff) + "." +
                             std::to_string(c.version & 0xff);
    EXPECT_EQ(facts.restoresItsBundle, c.restoresItsBundle) << name;
    EXPECT_EQ(facts.holdsLargeConnections, c.holdsLargeConnections) << name;
    EXPECT_EQ(facts.smallSendBuffer, c.smallSendBuffer) << name;
    EXPECT_EQ(facts.quickExit, c.quickExit) << name;
    EXPECT_EQ(facts.keepsRetryCount, c.keepsRetryCount) << name;
    EXPECT_EQ(facts.protocolsAsMaskOnly, c.protocolsAsMaskOnly) << name;
  }
}

// The send buffer each post asks for: 16 KiB only for a body that fits it,
// and only where the table says so; an empty body with a head past the
// default buffer gets a larger one where the default is kept.
TEST(LoadedLibcurl, SendBufferFollowsTheBodyAndTheTable) {
  const Facts small = FactsOf(VersionData(V(8, 14, 1), kBuiltOpenSsl.c_str()));
  const Facts kept = FactsOf(VersionData(V(8, 5, 0), kBuiltOpenSsl.c_str()));
  const std::string url = "http://localhost/";
  const std::string longLine = "X-Long: " + std::string(70 * 1024, 'a');
  curl_slist bigHead{const_cast<char*>(longLine.c_str()), nullptr};
  const struct {
    const char* name;
    size_t body;
    const curl_slist* headers;
    const Facts& facts;
    long buffer;
  } cases[] = {
      {"empty body, small buffers", 0, nullptr, small, 16 * 1024},
      {"16 KiB body, small buffers", 16 * 1024, nullptr, small, 16 * 1024},
      {"a byte past 16 KiB, small buffers", 16 * 1024 + 1, nullptr, small,
       64 * 1024},
      {"1 MiB body, small buffers", 1 << 20, nullptr, small, 64 * 1024},
      {"empty body with a large head, small buffers", 0, &bigHead, small,
       16 * 1024},
      {"empty body, default kept", 0, nullptr, kept, 64 * 1024},
      {"1 KiB body, default kept", 1024, nullptr, kept, 64 * 1024},
      {"empty body with a large head, default kept", 0, &bigHead, kept,
       512 * 1024},
      {"a byte with a large head, default kept", 1, &bigHead, kept, 64 * 1024},
      {"a byte short of 1 MiB, default kept", (1 << 20) - 1, nullptr, kept,
       64 * 1024},
      {"1 MiB body, default kept", 1 << 20, nullptr, kept, 512 * 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tarvo::internal::UploadBufferFor(c.body, url, c.headers, c.facts),
              c.buffer)
        << c.name;
  }
}

// The proxy variables unset while the object lives, put back at its end.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_.push_back({name, value});
      unsetenv(name);
    }
  }
  ~NoProxyEnvironment() {
    for (const auto& [name, value] : saved_) setenv(name, value.c_str(), 1);
  }
  NoProxyEnvironment(const NoProxyEnvironment&) = delete;
  NoProxyEnvironment& operator=(const NoProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::string>> saved_;
};

// Which server URLs name their server by an address over TLS: those a
// libcurl that checks no address would let any trusted certificate pass.
// (An address in short form, 127.1, is one only where libcurl's URL parser
// writes it out: not on 7.76.1.)
TEST(LoadedLibcurl, ServerNamedByAnAddressOverTls) {
  const NoProxyEnvironment noProxy;
  const struct {
    const char* url;
    bool byAddress;
  } cases[] = {
      {"https://127.0.0.1:8443/", true},  {"https://[::1]:8443/", true},
      {"https://[::1%25lo]/", true},      {"https://[::ffff:127.0.0.1]/", true},
      {"https://[2001:db8::1]/x", true},  {"HTTPS://[::1]/", true},
      {"https://localhost:8443/", false}, {"https://localhost/[::1]", false},
      {"http://[::1]/", false},           {"http://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tarvo::internal::NamesServerByAddressOverTls(c.url), c.byAddress)
        << c.url;
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The CA file and directory libcurl gives its handles, as the library learns
// them from the loaded libcurl, on versions that can and cannot say them
// through curl_easy_getinfo.
#include <Tarvo/Request.h>
#include <Tarvo/internal/LoadedLibcurl.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/TestPki.h"
#include "support/TlsBackend.h"
#include "support/TransportStandIns.h"

namespace {

using TarvoTest::PostOutcome;

// libcurl's verbose trace of one HTTPS post by libcurl alone, on a handle
// with its own defaults: it names the CA file and directory it loads.
std::string TraceOfLibcurlAlone(const std::string& url) {
  std::string trace;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return trace;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 3L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &trace);
  curl_easy_setopt(
      handle, CURLOPT_DEBUGFUNCTION,
      +[](CURL*, curl_infotype type, char* data, size_t size, void* target) {
        if (type == CURLINFO_TEXT) {
          static_cast<std::string*>(target)->append(data, size);
        }
        return 0;
      });
  curl_easy_setopt(
      handle, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return trace;
}

// What the table says libcurl gives every handle is what a handle of
// libcurl's own loads (on OpenSSL, whose trace names both).
TEST(BuiltInCa, TableNamesWhatLibcurlLoads) {
  if (TarvoTest::LoadedTlsBackend() != TarvoTest::TlsBackend::kOpenSsl) {
    GTEST_SKIP() << "the trace names the CA file on OpenSSL";
  }
  const Tarvo::internal::Facts& facts = Tarvo::internal::LoadedFacts();
  if (facts.builtInCaFile == nullptr && facts.builtInCaPath == nullptr) {
    GTEST_SKIP() << "libcurl is built with neither";
  }
  const TarvoTest::TestPki& pki = TarvoTest::TestPki::Get();
  TarvoTest::HttpServer server{
      TarvoTest::TlsSettings{pki.serverCert(), pki.serverKey(), ""}};
  const std::string trace = TraceOfLibcurlAlone(server.url("/"));
  if (facts.builtInCaFile != nullptr) {
    EXPECT_NE(trace.find(std::string("CAfile: ") + facts.builtInCaFile + "\n"),
              std::string::npos)
        << trace;
  }
  if (facts.builtInCaPath != nullptr) {
    EXPECT_NE(trace.find(std::string("CApath: ") + facts.builtInCaPath + "\n"),
              std::string::npos)
        << trace;
  }
}

// The child's half of the case below: libcurl is seen as one before 7.84
// whose built-in CA file is the test CA, and the process's first Request
// posts to a server that CA signed.
TEST(BuiltInCa, DISABLED_NamedInVersionDataOnlyProbe) {
  if (std::getenv("TARVO_TEST_CA_IN_VERSION_DATA") == nullptr) {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  const TarvoTest::TestPki& pki = TarvoTest::TestPki::Get();
  TarvoTest::HttpServer server{
      TarvoTest::TlsSettings{pki.serverCert(), pki.serverKey(), ""}};
  TarvoTest::NameCaFileInVersionInfoOnly(pki.caCert());
  Tarvo::Request request;
  const PostOutcome outcome = TarvoTest::Post(request, server.url("/"), "");
  std::printf("answered: %s|\n",
              outcome == TarvoTest::Answered(200, "ok") ? "yes" : "no");
}

// Where libcurl names its CA file only in curl_version_info (7.76 to 7.83),
// the shared store trusts that file: a server it signed is verified.
TEST(BuiltInCa, FileNamedInVersionDataOnlyIsTrusted) {
  if (!TarvoTest::StoreIsShared()) GTEST_SKIP() << "libcurl loads its own";
  const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
      "BuiltInCa.DISABLED_NamedInVersionDataOnlyProbe",
      {"TARVO_TEST_CA_IN_VERSION_DATA=1"}, std::chrono::seconds(60));
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_EQ(TarvoTest::ProbeField(child.out, "answered"), "yes")
      << child.out << child.err;
}

}  // namespace

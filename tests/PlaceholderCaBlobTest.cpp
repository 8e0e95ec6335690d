// SPDX-License-Identifier: MIT
// The CA blob that stands in for libcurl's CA file where libcurl puts its
// file back: libcurl loads it and trusts no server by it, and a host's first
// Request makes nothing for it.
#include <Tarvo/Request.h>
#include <Tarvo/internal/CurlNames.h>
#include <Tarvo/internal/PlaceholderCaBlob.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/ReadFile.h"
#include "support/TestPki.h"
#include "support/TlsBackend.h"
#include "support/TransportStandIns.h"

namespace {

using Tarvo::internal::kPlaceholderCaBlob;
using TarvoTest::PostOutcome;

// What the blob holds, read as libcurl reads a CA blob (every PEM item of
// a memory BIO).
struct Items {
  int certificates = 0;
  int revocationLists = 0;
  int keys = 0;
};

TEST(PlaceholderCaBlob, HoldsOneRevocationListAndNoCertificate) {
  BIO* in = BIO_new_mem_buf(kPlaceholderCaBlob,
                            static_cast<int>(sizeof kPlaceholderCaBlob - 1));
  ASSERT_NE(in, nullptr);
  STACK_OF(X509_INFO)* read =
      PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(read, nullptr) << "not PEM that OpenSSL reads";
  Items items;
  for (int i = 0; i < sk_X509_INFO_num(read); ++i) {
    const X509_INFO* item = sk_X509_INFO_value(read, i);
    if (item->x509 != nullptr) ++items.certificates;
    if (item->crl != nullptr) ++items.revocationLists;
    if (item->x_pkey != nullptr) ++items.keys;
  }
  sk_X509_INFO_pop_free(read, X509_INFO_free);
  EXPECT_EQ(items.certificates, 0);
  EXPECT_EQ(items.revocationLists, 1);
  EXPECT_EQ(items.keys, 0);
}

// A post by libcurl alone, on a handle whose only CA is `blob` and whose CA
// directory is an empty one of the test's (so that libcurl puts back
// neither its CA file, which a blob replaces, nor its directory).
PostOutcome PostTrustingOnly(const std::string& url, const std::string& blob,
                             CURLcode* blobTaken) {
  char folder[] = "/tmp/tarvo-empty-ca-dir-XXXXXX";
  if (mkdtemp(folder) == nullptr) return TarvoTest::BareText("no folder");
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    rmdir(folder);
    return TarvoTest::BareText("no handle");
  }
  curl_blob trusted{const_cast<char*>(blob.data()), blob.size(),
                    CURL_BLOB_COPY};
  *blobTaken = curl_easy_setopt(handle, Tarvo::internal::kCaInfoBlob, &trusted);
  curl_easy_setopt(handle, CURLOPT_CAPATH, folder);
  const PostOutcome outcome = TarvoTest::LibcurlAlonePostsOn(handle, url);
  rmdir(folder);
  return outcome;
}

// libcurl takes the blob (one it cannot load fails as a bad CA file) and
// verifies no server by it, not one whose CA the blob's issuer could be
// mistaken for; the test CA as the blob, beside it, verifies the server.
TEST(PlaceholderCaBlob, LibcurlLoadsItAndTrustsNoServerByIt) {
  if (TarvoTest::LoadedTlsBackend() != TarvoTest::TlsBackend::kOpenSsl) {
    GTEST_SKIP() << "the blob is given to libcurl on OpenSSL only";
  }
  const TarvoTest::TestPki& pki = TarvoTest::TestPki::Get();
  TarvoTest::HttpServer server{
      TarvoTest::TlsSettings{pki.serverCert(), pki.serverKey(), ""}};
  CURLcode taken = CURLE_OK;
  const PostOutcome control = PostTrustingOnly(
      server.url("/"), TarvoTest::ReadFile(pki.caCert()), &taken);
  if (taken == CURLE_UNKNOWN_OPTION) {
    GTEST_SKIP() << "libcurl before 7.77 takes no CA blob";
  }
  ASSERT_EQ(taken, CURLE_OK);
  EXPECT_EQ(control, TarvoTest::Answered(200, "ok"));
  EXPECT_EQ(PostTrustingOnly(server.url("/"), kPlaceholderCaBlob, &taken),
            TarvoTest::TransferFailure(TarvoTest::ExpectedOfTls().untrustedCa));
}

// The child's half of the case below: the process's first Request, and its
// HTTP post, as a host that never speaks TLS makes them.
TEST(FirstRequest, DISABLED_KeyCountProbe) {
  if (std::getenv("TARVO_TEST_COUNT_KEYS") == nullptr) {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  TarvoTest::HttpServer server;
  const int before = TarvoTest::KeyGenerations();
  Tarvo::Request request;
  const PostOutcome outcome = TarvoTest::Post(request, server.url("/"), "");
  std::printf("answered: %s|keys: %d|\n",
              outcome == TarvoTest::Answered(200, "ok") ? "yes" : "no",
              TarvoTest::KeyGenerations() - before);
}

// The first Request of a process makes no key for TLS it may never use, on
// every libcurl: where the placeholder blob is given, it is a fixed one.
TEST(FirstRequest, MakesNoKeyForAnHttpPost) {
  const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
      "FirstRequest.DISABLED_KeyCountProbe", {"TARVO_TEST_COUNT_KEYS=1"},
      std::chrono::seconds(60));
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_EQ(TarvoTest::ProbeField(child.out, "answered"), "yes") << child.out;
  EXPECT_EQ(TarvoTest::ProbeField(child.out, "keys"), "0") << child.out;
}

}  // namespace

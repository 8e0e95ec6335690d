// The process's one trust store: parsed once for many Requests, taken from
// libcurl's CA file as it is on disk when a connection is set up, verifying
// by libcurl's rules, and shared safely by many threads at once.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/ReadFile.h"
#include "support/Sanitizers.h"
#include "support/TemporaryFile.h"
#include "support/TestPki.h"
#include "support/TlsLibrary.h"
#include "support/TransportStandIns.h"

namespace {

using TarvoTest::HttpServer;
using TarvoTest::Post;
using TarvoTest::PostOnNewRequest;
using TarvoTest::PostOutcome;
using TarvoTest::ReadFile;
using TarvoTest::TestPki;
using TarvoTest::TlsSettings;

// A server whose CA the bundle does not hold (the code is the TLS
// library's).
PostOutcome PeerRejected() {
  return TarvoTest::TransferFailure(TarvoTest::ExpectedOfTls().untrustedCa);
}

// How often the shared store loads or writes something: `count` where the
// store is Tarvo's, never where it is libcurl's own (libcurl then reads the
// bundle through its TLS library for every new connection, and no OpenSSL
// store is made). The outcomes of the posts hold on both.
int WhereShared(int count) {
  return TarvoTest::TrustStoreCanBeShared() ? count : 0;
}

// What the test server answers a post to "/".
PostOutcome Ok() { return TarvoTest::Answered(200, "ok"); }

// A CA file of the test's own, in place of libcurl's default for as long as
// it lives, so that what loads it is counted from zero.
class TrustBundle {
 public:
  explicit TrustBundle(const std::string& contents)
      : path_(TarvoTest::TemporaryFile(contents)), trusted_(path_) {}

  // The same file (same inode) with other contents.
  void rewrite(const std::string& contents) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents;
  }
  // A new file renamed over the old one, as package managers do it.
  void replace(const std::string& contents) const {
    const std::string next = path_ + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << contents;
    ASSERT_EQ(rename(next.c_str(), path_.c_str()), 0);
  }
  const std::string& path() const { return path_; }
  int loads() const { return TarvoTest::CaFileLoads(path_); }

 private:
  std::string path_;
  TarvoTest::TrustCaFile trusted_;
};

class SharedTrustStore : public ::testing::Test {
 protected:
  const TestPki& pki = TestPki::Get();
  const std::string testCa = ReadFile(pki.caCert());
  const std::string rogueCa = ReadFile(pki.rogueCaCert());
  HttpServer server{TlsSettings{pki.serverCert(), pki.serverKey(), ""}};
};

TEST_F(SharedTrustStore, OneParseServesManyRequests) {
  const TrustBundle bundle(testCa);
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    Tarvo::Request request;
    EXPECT_EQ(request.post(server.url("/status/201"), "", {}).httpCode(), 201);
    EXPECT_EQ(request.post(server.url("/status/202"), "", {}).httpCode(), 202);
  }
  EXPECT_EQ(server.receivedCount(), 2u * kRequests);
  EXPECT_EQ(bundle.loads(), WhereShared(1));
}

// libcurl sets its verification flags on the context's own store after the
// callback, for every Request's first connection. Were that the shared
// store, connections on other threads would read it while it is written;
// OpenSSL is not built with ThreadSanitizer, so only this count can show it.
// A store is written once, when it is built, and then only read.
TEST_F(SharedTrustStore, NothingWritesTheStoreOnceItIsShared) {
  const TrustBundle bundle(testCa);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(PostOnNewRequest(server.url("/")), Ok());
  }
  Tarvo::Request request;
  request.setClientCertificate(pki.clientCert("alice"), pki.clientKey("alice"));
  EXPECT_EQ(Post(request, server.url("/")), Ok());
  EXPECT_EQ(bundle.loads(), WhereShared(1));
  EXPECT_EQ(TarvoTest::MostFlagWritesAfterLoading(bundle.path()),
            WhereShared(1));
}

TEST_F(SharedTrustStore, BundleChangedOnDiskIsHonouredByTheNextNewConnection) {
  const TrustBundle bundle(rogueCa);
  EXPECT_EQ(PostOnNewRequest(server.url("/")), PeerRejected());

  bundle.rewrite(rogueCa + testCa);
  Tarvo::Request connected;
  EXPECT_EQ(Post(connected, server.url("/")), Ok());

  // Checked only when a connection is set up: the open one stays as it was
  // made, a new Request sees the change.
  bundle.rewrite(rogueCa);
  EXPECT_EQ(Post(connected, server.url("/")), Ok());
  EXPECT_EQ(PostOnNewRequest(server.url("/")), PeerRejected());

  bundle.replace(testCa);
  EXPECT_EQ(PostOnNewRequest(server.url("/")), Ok());
  EXPECT_EQ(server.receivedCount(), 3u);
  EXPECT_EQ(bundle.loads(), WhereShared(4));
}

TEST_F(SharedTrustStore, BundleThatCannotBeLoadedFailsAsLibcurlFailsIt) {
  const TrustBundle bundle("not a certificate\n");
  const PostOutcome badFile =
      TarvoTest::TransferFailure(CURLE_SSL_CACERT_BADFILE);
  EXPECT_EQ(PostOnNewRequest(server.url("/")),
            TarvoTest::TransferFailure(
                TarvoTest::ExpectedOfTls().caFileWithoutCertificates));
  ASSERT_EQ(unlink(bundle.path().c_str()), 0);
  EXPECT_EQ(PostOnNewRequest(server.url("/")), badFile);
  // Not remembered as failed: the bundle, once there, is taken.
  bundle.replace(testCa);
  EXPECT_EQ(PostOnNewRequest(server.url("/")), Ok());
  EXPECT_EQ(server.receivedCount(), 1u);
}

// Any certificate in the store is an anchor, as libcurl has it: a store that
// holds an intermediate CA alone verifies a server under it.
TEST_F(SharedTrustStore, IntermediateCaAloneIsAnAnchor) {
  HttpServer underIntermediate{TlsSettings{pki.intermediateServerCert(),
                                           pki.intermediateServerKey(), ""}};
  const TrustBundle bundle(ReadFile(pki.intermediateCaCert()));
  EXPECT_EQ(PostOnNewRequest(underIntermediate.url("/")), Ok());
  EXPECT_EQ(PostOnNewRequest(underIntermediate.urlByName("/")), Ok());
  // The anchor does not make other servers trusted.
  EXPECT_EQ(PostOnNewRequest(server.url("/")), PeerRejected());
  EXPECT_EQ(underIntermediate.receivedCount(), 2u);
}

TEST_F(SharedTrustStore, DisposeReleasesTheStore) {
  const TrustBundle bundle(testCa);
  EXPECT_EQ(PostOnNewRequest(server.url("/")), Ok());
  Tarvo::Request::Dispose();
  Tarvo::Request::Init();
  EXPECT_EQ(PostOnNewRequest(server.url("/")), Ok());
  EXPECT_EQ(bundle.loads(), WhereShared(2));
}

// Sixteen threads create Requests and set up connections at the same time
// while the bundle is replaced under them again and again; each replacement
// trusts the server, so every post must succeed, and a store dropped while a
// connection still uses it must stay alive for that connection.
TEST_F(SharedTrustStore, SixteenThreadsConnectWhileTheBundleIsReplaced) {
  const TrustBundle bundle(testCa);
  server.stopRecording();
  constexpr int kThreads = 16;
  constexpr int kRequestsEach = TARVO_TEST_SANITIZED ? 4 : 10;
  constexpr int kReplacements = 40;
  std::promise<void> start;
  const std::shared_future<void> started = start.get_future().share();
  std::atomic<int> succeeded{0};
  std::atomic<int> finished{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.wait();
      for (int i = 0; i < kRequestsEach; ++i) {
        const PostOutcome outcome = PostOnNewRequest(server.url("/"));
        if (outcome == Ok()) {
          ++succeeded;
        } else {
          errors[t] = TarvoTest::Describe(outcome);
        }
      }
      ++finished;
    });
  }
  int replaced = 0;
  start.set_value();
  for (; replaced < kReplacements && finished < kThreads; ++replaced) {
    bundle.replace(replaced % 2 == 0 ? testCa + rogueCa : testCa);
    std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(succeeded, kThreads * kRequestsEach);
  EXPECT_GE(bundle.loads(), WhereShared(1));
  EXPECT_LE(bundle.loads(), replaced + 1);
}

// The child's half of the case below (its PKI and server are its own):
// posts through three new Requests and counts the parses.
TEST_F(SharedTrustStore, DISABLED_OtherBackendProbe) {
  if (std::getenv("TARVO_TEST_TLS_BACKEND") == nullptr) {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  const TrustBundle bundle(testCa);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PostOnNewRequest(server.url("/")), Ok());
  }
  std::printf("loads: %d\n", bundle.loads());
}

// With a TLS backend other than OpenSSL, libcurl does it all, as before:
// every Request loads the bundle itself.
TEST_F(SharedTrustStore, OtherTlsBackendIsLeftToLibcurl) {
  // The backends are named by the stand-in over a libcurl on OpenSSL; on a
  // libcurl on another library the suite itself is this case.
  if (!TarvoTest::TrustStoreCanBeShared()) {
    GTEST_SKIP() << "libcurl runs on another TLS library here";
  }
  const struct {
    const char* backend;
    const char* loads;
  } cases[] = {
      {"GnuTLS/3.7.9", "loads: 3"},
      {"OpenSSL/1.1.1w", "loads: 3"},  // not the OpenSSL Tarvo is built on
      {"OpenSSL/3.0.19", "loads: 1"},
  };
  for (const auto& c : cases) {
    const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
        "SharedTrustStore.DISABLED_OtherBackendProbe",
        {std::string("TARVO_TEST_TLS_BACKEND=") + c.backend},
        std::chrono::seconds(30));
    EXPECT_EQ(child.exitCode, 0) << c.backend << child.out << child.err;
    EXPECT_NE(child.out.find(c.loads), std::string::npos)
        << c.backend << child.out;
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// post over HTTPS: server trust, client certificates, the verbose trace.
#include <Tarvo/Request.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/StderrCapture.h"
#include "support/TlsBackend.h"
#include "support/TransportStandIns.h"
#include "support/TrustsTestCa.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::ExpectedOfTls;
using TarvoTest::FailedAs;
using TarvoTest::HttpServer;
using TarvoTest::Post;
using TarvoTest::PostOutcome;
using TarvoTest::TlsSettings;
using TarvoTest::TransferFailure;

class Https : public TarvoTest::TrustsTestCa {};

TEST_F(Https, TrustedServerAnswersByAddressAndByName) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  Tarvo::Request request;
  for (const std::string& url :
       {server.url("/status/201"), server.urlByName("/status/201")}) {
    Tarvo::Response response = request.post(url, "payload", {{"X-A", "1"}});
    EXPECT_EQ(response.httpCode(), 201) << url;
    EXPECT_EQ(response.getContent(), "status 201") << url;
  }
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].body, "payload");
  EXPECT_EQ(received[1].clientName, "none");
}

TEST_F(Https, ServersThatMustNotBeTrustedFail) {
  HttpServer rogue(
      TlsSettings{pki.rogueServerCert(), pki.rogueServerKey(), ""});
  HttpServer otherHost(
      TlsSettings{pki.otherHostCert(), pki.otherHostKey(), ""});
  const struct {
    const char* name;
    std::string url;
    CURLcode failure;
  } cases[] = {
      {"CA nobody trusts", rogue.url("/"), ExpectedOfTls().untrustedCa},
      {"CA nobody trusts, by name", rogue.urlByName("/"),
       ExpectedOfTls().untrustedCa},
      {"certificate for another host", otherHost.url("/"),
       CURLE_PEER_FAILED_VERIFICATION},
      {"certificate for another host, by name", otherHost.urlByName("/"),
       CURLE_PEER_FAILED_VERIFICATION},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    EXPECT_EQ(Post(request, c.url), TransferFailure(c.failure)) << c.name;
  }
  EXPECT_EQ(rogue.receivedCount() + otherHost.receivedCount(), 0u);
}

TEST_F(Https, SystemTrustStoreAloneDoesNotKnowTheTestCa) {
  // Without the stand-in's CA, libcurl verifies against the system store
  // with verification on: the test CA's server is refused.
  TarvoTest::TrustCaFile systemStoreOnly("");
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  Tarvo::Request request;
  EXPECT_EQ(Post(request, server.url("/")),
            TransferFailure(ExpectedOfTls().untrustedCa));
  EXPECT_EQ(server.receivedCount(), 0u);
}

// A server that demands a client certificate refuses a post without one or
// with one from a CA it does not trust, and sees no request of theirs. Over
// TLS 1.2 it refuses during the handshake. Over TLS 1.3 the client's
// handshake is over before the server has checked the certificate, and its
// refusal meets libcurl while it sends the request or while it waits for the
// answer, whichever the timing makes it (both seen on 7.88.1, 8.5.0 and
// 8.21.0). On GnuTLS either can happen over either version. libcurl on
// mbedTLS 2.28 speaks TLS 1.2 at most.
TEST_F(Https, ServerThatRequiresACertificateAnswersOnlyATrustedOne) {
  const struct {
    const char* name;
    bool tls12Only;
  } cases[] = {{"TLS 1.3", false}, {"TLS 1.2", true}};
  for (const auto& c : cases) {
    HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(),
                                  pki.caCert(), c.tls12Only});
    const auto refused = [&](const PostOutcome& outcome) {
      const bool inHandshake =
          outcome == TransferFailure(CURLE_SSL_CONNECT_ERROR);
      const bool after = FailedAs(outcome, CURLE_RECV_ERROR);
      if (ExpectedOfTls().refusalAtAnyStage) return inHandshake || after;
      if (c.tls12Only || !ExpectedOfTls().tls13) return inHandshake;
      return after;
    };
    Tarvo::Request request;
    const PostOutcome none = Post(request, server.url("/"));
    EXPECT_TRUE(refused(none)) << c.name << ": " << Describe(none);
    EXPECT_EQ(server.receivedCount(), 0u) << c.name;

    request.setClientCertificate(pki.clientCert("alice"),
                                 pki.clientKey("alice"));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Post(request, server.url("/whoami"), ""),
                Answered(200, "alice"))
          << c.name;
    }
    EXPECT_EQ(server.receivedCount(), 3u) << c.name;

    Tarvo::Request stranger;
    stranger.setClientCertificate(pki.clientCert("mallory"),
                                  pki.clientKey("mallory"));
    const PostOutcome untrusted = Post(stranger, server.url("/whoami"));
    EXPECT_TRUE(refused(untrusted)) << c.name << ": " << Describe(untrusted);
    EXPECT_EQ(server.receivedCount(), 3u) << c.name;
  }
}

TEST_F(Https, ChangedCertificateIsTheOneOnTheWire) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  Tarvo::Request request;
  EXPECT_EQ(request.post(server.url("/whoami"), "", {}).getContent(), "none");
  request.setClientCertificate(pki.clientCert("alice"), pki.clientKey("alice"));
  EXPECT_EQ(request.post(server.url("/whoami"), "", {}).getContent(), "alice");
  EXPECT_EQ(request.post(server.url("/whoami"), "", {}).getContent(), "alice");
  request.setClientCertificate(pki.clientCert("bob"), pki.clientKey("bob"));
  EXPECT_EQ(request.post(server.url("/whoami"), "", {}).getContent(), "bob");
  EXPECT_EQ(request.post(server.url("/whoami"), "", {}).getContent(), "bob");
  request.setClientCertificate(pki.clientCert("alice"), pki.clientKey("alice"));
  EXPECT_EQ(request.post(server.url("/whoami"), "", {}).getContent(), "alice");
}

TEST_F(Https, MissingFilesAreAcceptedAndFailTheNextHttpsPost) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  const std::string missing = pki.folder() + "/missing.pem";
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    CURLcode failure;
  } cases[] = {
      {"both missing", missing, missing, ExpectedOfTls().missingCertificate},
      {"key missing", pki.clientCert("alice"), missing,
       ExpectedOfTls().unusableKey},
      {"certificate missing", missing, pki.clientKey("alice"),
       ExpectedOfTls().missingCertificate},
      {"key of another certificate", pki.clientCert("alice"),
       pki.clientKey("bob"), ExpectedOfTls().keyOfAnotherCertificate},
  };
  HttpServer plain;
  for (const auto& c : cases) {
    Tarvo::Request request;
    EXPECT_NO_THROW(request.setClientCertificate(c.cert, c.key)) << c.name;
    // Plain http posts do not use the files.
    EXPECT_EQ(Post(request, plain.url("/")), Answered(200, "ok")) << c.name;
    const PostOutcome outcome = Post(request, server.url("/whoami"));
    EXPECT_TRUE(FailedAs(outcome, c.failure))
        << c.name << ": " << Describe(outcome) << ", expected "
        << Describe(TransferFailure(c.failure));
    // Mended by a good pair, the same Request posts again.
    request.setClientCertificate(pki.clientCert("bob"), pki.clientKey("bob"));
    EXPECT_EQ(Post(request, server.url("/whoami")), Answered(200, "bob"))
        << c.name;
  }
}

// Two empty paths are no certificate: a Request given them presents none on
// every later post, as one never given any. One empty path is a file that
// cannot be read: every later HTTPS post fails alike. Each is checked over
// kept-alive connections, new ones, and after a plain-http post that resets
// the handle; the first two replace a certificate that worked. (A new key
// alone for the same certificate file does not keep libcurl 7.88 from
// reusing a connection made with the old one, so that case starts afresh.)
TEST_F(Https, EmptyPathsGiveTheSameOutcomeToEveryLaterPost) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  HttpServer plain;
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    PostOutcome outcome;
    bool replacesOne;
  } cases[] = {
      {"both empty", "", "", Answered(200, "none"), true},
      {"certificate empty", "", pki.clientKey("alice"),
       TransferFailure(ExpectedOfTls().missingCertificate), true},
      {"key empty", pki.clientCert("alice"), "",
       TransferFailure(ExpectedOfTls().unusableKey), false},
  };
  for (const auto& c : cases) {
    Tarvo::Request request;
    if (c.replacesOne) {
      request.setClientCertificate(pki.clientCert("alice"),
                                   pki.clientKey("alice"));
      ASSERT_EQ(Post(request, server.url("/whoami")), Answered(200, "alice"))
          << c.name;
    }
    request.setClientCertificate(c.cert, c.key);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Post(request, server.url("/whoami")), c.outcome)
          << c.name << ", post " << i;
    }
    EXPECT_EQ(Post(request, plain.url("/")), Answered(200, "ok")) << c.name;
    for (int i = 3; i < 6; ++i) {
      EXPECT_EQ(Post(request, server.url("/whoami")), c.outcome)
          << c.name << ", post " << i;
    }
  }
}

// The child's half of the encrypted-key case below: with alice's encrypted
// key, a post to the HTTPS URL in TARVO_LOCKED_KEY_URL, a post to the plain
// one in TARVO_LOCKED_KEY_PLAIN_URL (its new connection resets the handle,
// and the certificate is set on it again), and the HTTPS post once more.
// Run only as that child.
TEST_F(Https, DISABLED_LockedKeyProbe) {
  const char* url = std::getenv("TARVO_LOCKED_KEY_URL");
  const char* plainUrl = std::getenv("TARVO_LOCKED_KEY_PLAIN_URL");
  if (url == nullptr || plainUrl == nullptr) {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  // Where OpenSSL would ask: without a controlling terminal nothing could.
  const int terminal = open("/dev/tty", O_RDWR | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << "the probe has no controlling terminal";
  close(terminal);
  Tarvo::Request request;
  request.setClientCertificate(pki.clientCert("alice"), pki.lockedClientKey());
  EXPECT_EQ(Post(request, url), TransferFailure(ExpectedOfTls().unusableKey));
  EXPECT_EQ(Post(request, plainUrl), Answered(200, "ok"));
  EXPECT_EQ(Post(request, url), TransferFailure(ExpectedOfTls().unusableKey))
      << "after the reset";
}

TEST_F(Https, EncryptedKeyFailsAtOnceInsteadOfAskingOnTheTerminal) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  HttpServer plain;
  // The probe runs with a pseudo-terminal as its controlling terminal, where
  // OpenSSL would ask for the pass phrase (GnuTLS, mbedTLS and wolfSSL never
  // ask, and the probe holds them to it); `terminal` is what appeared on it.
  const TarvoTest::ProcessResult probe = TarvoTest::RunTestInChild(
      "Https.DISABLED_LockedKeyProbe",
      {"TARVO_LOCKED_KEY_URL=" + server.url("/whoami"),
       "TARVO_LOCKED_KEY_PLAIN_URL=" + plain.url("/")},
      std::chrono::seconds(20), true);
  const std::string& terminal = probe.out;
  EXPECT_TRUE(probe.finished)
      << "post still waiting after 20 s; terminal: " << terminal;
  EXPECT_EQ(probe.exitCode, 0) << terminal;
  EXPECT_EQ(terminal.find("pass phrase"), std::string::npos) << terminal;
}

TEST_F(Https, VerboseTraceOnlyWhenSwitchedOn) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  Tarvo::Request request;
  auto traceOf = [&](const std::string& path) {
    TarvoTest::StderrCapture capture;
    request.post(server.url(path), "", {});
    return capture.stop();
  };
  EXPECT_EQ(traceOf("/default"), "");
  request.setVerbose(true);
  const std::string trace = traceOf("/traced");
  EXPECT_NE(trace.find("> POST /traced HTTP/1.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< HTTP/1.1 200"), std::string::npos) << trace;
  request.setVerbose(false);
  EXPECT_EQ(traceOf("/quiet"), "");
}

}  // namespace

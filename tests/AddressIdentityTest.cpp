// SPDX-License-Identifier: MIT
// post over HTTPS to a server named by its IP address: its certificate is
// checked for that address, or the post is refused unsent where libcurl
// would not check it.
#include <Tarvo/Request.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/RawServer.h"
#include "support/TlsLibrary.h"
#include "support/TrustsTestCa.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::HttpServer;
using TarvoTest::Post;
using TarvoTest::PostOutcome;
using TarvoTest::TlsSettings;
using TarvoTest::TransferFailure;

class AddressIdentity : public TarvoTest::TrustsTestCa {};

// Every way of writing an address in the URL is checked against the
// certificate, and a certificate for another host is refused.
TEST_F(AddressIdentity, CertificateForAnotherHostIsRefusedAtAnAddress) {
  HttpServer otherHost(
      TlsSettings{pki.otherHostCert(), pki.otherHostKey(), ""});
  const std::string port = otherHost.urlByAddress("").substr(
      std::string("https://127.0.0.1:").size());
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"IPv4", "https://127.0.0.1:" + port + "/"},
      // post asks for "http" in the URL, here in the path.
      {"scheme in capitals", "HTTPS://127.0.0.1:" + port + "/http"},
      {"user name before the address", "https://alice@127.0.0.1:" + port + "/"},
      {"IPv4 in IPv6", "https://[::ffff:127.0.0.1]:" + port + "/"},
  };
  // Each on a new Request: libcurl 7.88 keeps the TLS session of a
  // connection it refused and offers it on the next one to that address,
  // which this server answers with an alert ("SSL connect error").
  for (const auto& c : cases) {
    EXPECT_EQ(TarvoTest::PostOnNewRequest(c.url),
              TransferFailure(CURLE_PEER_FAILED_VERIFICATION))
        << c.name;
  }
  EXPECT_EQ(otherHost.receivedCount(), 0u);
}

// The server's own certificate, which names 127.0.0.1, passes where libcurl
// checks the address; where it would not, even that post is refused.
TEST_F(AddressIdentity, OwnCertificatePassesAtItsAddressWhereLibcurlChecksIt) {
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  Tarvo::Request request;
  if (TarvoTest::AddressesRefusedOverTls()) {
    EXPECT_EQ(Post(request, server.urlByAddress("/")),
              TransferFailure(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(server.receivedCount(), 0u);
  } else {
    EXPECT_EQ(Post(request, server.urlByAddress("/")), Answered(200, "ok"));
    EXPECT_EQ(server.receivedCount(), 1u);
  }
  // By name it passes everywhere, on the same Request.
  EXPECT_EQ(Post(request, server.urlByName("/")), Answered(200, "ok"));
}

// Which URLs name a server by its address: those are refused before any
// connection is tried where libcurl would not check them, so a port where
// nothing listens tells the refusal from a connection attempt.
TEST_F(AddressIdentity, RefusalComesBeforeAnyConnection) {
  const TarvoTest::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const bool refused = TarvoTest::AddressesRefusedOverTls();
  const PostOutcome addressOutcome = TransferFailure(
      refused ? CURLE_PEER_FAILED_VERIFICATION : CURLE_COULDNT_CONNECT);
  const PostOutcome attempted = TransferFailure(CURLE_COULDNT_CONNECT);
  const struct {
    const char* name;
    std::string url;
    PostOutcome outcome;
  } cases[] = {
      {"IPv4", "https://127.0.0.1:" + port + "/", addressOutcome},
      {"IPv6", "https://[::1]:" + port + "/", addressOutcome},
      {"IPv6 with a zone", "https://[::1%25lo]:" + port + "/", addressOutcome},
      {"IPv4 in IPv6", "https://[::ffff:127.0.0.1]:" + port + "/",
       addressOutcome},
      {"IPv4 in short form", "https://127.1:" + port + "/", addressOutcome},
      {"by name", "https://localhost:" + port + "/", attempted},
      {"plain http to an address", "http://127.0.0.1:" + port + "/", attempted},
      {"address in the path", "https://localhost:" + port + "/127.0.0.1",
       attempted},
      {"address as the user name", "https://127.0.0.1@localhost:" + port + "/",
       attempted},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    EXPECT_EQ(Post(request, c.url), c.outcome) << c.name;
  }
}

// Where the refusal applies, not even a TCP connection reaches the server.
TEST_F(AddressIdentity, RefusedPostOpensNoConnection) {
  if (!TarvoTest::AddressesRefusedOverTls()) {
    GTEST_SKIP() << "libcurl checks a server named by its address here";
  }
  TarvoTest::RawServer server(TarvoTest::RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  EXPECT_EQ(
      Post(request, "https://127.0.0.1:" + std::to_string(server.port()) + "/"),
      TransferFailure(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

}  // namespace

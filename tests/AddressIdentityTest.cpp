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
// connection is tried where libcurl would not check them. At a port where
// nothing listens the outcome tells the refusal from a connection attempt; a
// server that closes every connection it accepts shows that a refused post
// opens none, not even a TCP connection. That server listens on 127.0.0.1
// only, so an IPv6 address reaches it nowhere.
TEST_F(AddressIdentity, RefusalComesBeforeAnyConnection) {
  const bool refused = TarvoTest::AddressesRefusedOverTls();
  const struct {
    const char* name;
    std::string url;  // @PORT@ stands for the port
    bool byAddress;   // names the server by its address, over TLS
    bool reachesIpv4;
  } cases[] = {
      {"IPv4", "https://127.0.0.1:@PORT@/", true, true},
      {"IPv6", "https://[::1]:@PORT@/", true, false},
      {"IPv6 with a zone", "https://[::1%25lo]:@PORT@/", true, false},
      {"IPv4 in IPv6", "https://[::ffff:127.0.0.1]:@PORT@/", true, true},
      {"IPv4 in short form", "https://127.1:@PORT@/", true, true},
      {"by name", "https://localhost:@PORT@/", false, true},
      {"plain http to an address", "http://127.0.0.1:@PORT@/", false, true},
      {"address in the path", "https://localhost:@PORT@/127.0.0.1", false,
       true},
      {"address as the user name", "https://127.0.0.1@localhost:@PORT@/", false,
       true},
  };
  auto at = [](std::string url, int port) {
    url.replace(url.find("@PORT@"), 6, std::to_string(port));
    return url;
  };
  const TarvoTest::ClosedPort closed;
  Tarvo::Request request;
  for (const auto& c : cases) {
    const bool refusal = refused && c.byAddress;
    EXPECT_EQ(Post(request, at(c.url, closed.port())),
              TransferFailure(refusal ? CURLE_PEER_FAILED_VERIFICATION
                                      : CURLE_COULDNT_CONNECT))
        << c.name;
    // The server counts a connection before it closes it, and a post that
    // connected ends only once it is closed.
    TarvoTest::RawServer server([](int, TarvoTest::RawServer&) {});
    Tarvo::Request fresh;
    Post(fresh, at(c.url, server.port()));
    EXPECT_EQ(server.connectionsAccepted() > 0, c.reachesIpv4 && !refusal)
        << c.name;
  }
}

}  // namespace

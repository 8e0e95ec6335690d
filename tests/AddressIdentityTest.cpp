// SPDX-License-Identifier: MIT
// post over HTTPS to a server (or through an HTTPS proxy) named by its IP
// address: its certificate is checked for that address, or the post is
// refused unsent where libcurl would not check it.
#include <Tarvo/Request.h>
#include <Tarvo/internal/PeerAddress.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/RawServer.h"
#include "support/TlsBackend.h"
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

// The proxy variables libcurl reads, unset while the object lives (and
// those given set), put back as they were at its end.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(
      const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* value = getenv(name);
      saved_.push_back({name, value != nullptr, value ? value : ""});
      unsetenv(name);
    }
    for (const auto& [name, value] : set)
      setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& variable : saved_) {
      if (variable.set) {
        setenv(variable.name.c_str(), variable.value.c_str(), 1);
      } else {
        unsetenv(variable.name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Which proxies from the environment count as a peer named by its address
// over TLS, as libcurl picks the proxy for a URL (decided the same on every
// libcurl; refused only where libcurl would not check the address).
TEST(AddressIdentityDecision, ProxyFromTheEnvironmentIsReadAsLibcurlReadsIt) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  const std::string http = "http://localhost/";
  const std::string https = "https://localhost/";
  const struct {
    const char* name;
    Variables variables;
    std::string url;
    bool byAddress;
  } cases[] = {
      {"no proxy", {}, https, false},
      {"http_proxy, https to an IPv4 address",
       {{"http_proxy", "https://127.0.0.1:3128"}},
       http,
       true},
      {"HTTP_PROXY, which libcurl does not read",
       {{"HTTP_PROXY", "https://127.0.0.1:3128"}},
       http,
       false},
      {"https_proxy to an IPv6 address",
       {{"https_proxy", "https://[::1]:3128"}},
       https,
       true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "https://127.0.0.1"}}, https, true},
      {"all_proxy", {{"all_proxy", "https://127.0.0.1"}}, http, true},
      {"ALL_PROXY", {{"ALL_PROXY", "HTTPS://10.0.0.1"}}, https, true},
      {"the scheme's own variable before all_proxy",
       {{"https_proxy", "http://127.0.0.1"},
        {"all_proxy", "https://127.0.0.1"}},
       https,
       false},
      {"a proxy spoken to in plain HTTP",
       {{"http_proxy", "127.0.0.1:3128"}},
       http,
       false},
      {"a proxy named by its host name",
       {{"https_proxy", "https://proxy.example:3128"}},
       https,
       false},
      {"http_proxy does not serve https",
       {{"http_proxy", "https://127.0.0.1"}},
       https,
       false},
      // Refused all the same: no_proxy is not read.
      {"a proxy no_proxy skips",
       {{"https_proxy", "https://127.0.0.1"}, {"no_proxy", "localhost"}},
       https,
       true},
  };
  for (const auto& c : cases) {
    const ProxyEnvironment environment(c.variables);
    EXPECT_EQ(Tarvo::internal::NamesServerByAddressOverTls(c.url), c.byAddress)
        << c.name;
  }
}

// An HTTPS proxy from the environment, named by its address, whose
// certificate is for another host: checked for that address and refused, or
// refused unsent where libcurl would not check it. It never answers.
TEST_F(AddressIdentity, HttpsProxyNamedByItsAddressIsCheckedOrRefused) {
  HttpServer server;
  HttpServer proxy(TlsSettings{pki.otherHostCert(), pki.otherHostKey(), ""});
  const ProxyEnvironment environment({{"http_proxy", proxy.urlByAddress("")}});
  ASSERT_EQ(proxy.urlByAddress("").rfind("https://127.0.0.1:", 0), 0u);
  const PostOutcome outcome = TarvoTest::PostOnNewRequest(server.url("/"));
  if (TarvoTest::AddressesRefusedOverTls() ||
      TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kOpenSsl) {
    EXPECT_EQ(outcome, TransferFailure(CURLE_PEER_FAILED_VERIFICATION));
  } else {
    EXPECT_FALSE(outcome.answered()) << TarvoTest::Describe(outcome);
  }
  EXPECT_EQ(proxy.receivedCount(), 0u);
  EXPECT_EQ(server.receivedCount(), 0u);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Long-lived Requests against nginx and a raw server: connections the server
// closes and HTTP/2 offered over ALPN.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/NginxServer.h"
#include "support/PostOutcome.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"
#include "support/StderrCapture.h"
#include "support/TestPki.h"
#include "support/TransportStandIns.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::NginxServer;
using TarvoTest::NginxSettings;
using TarvoTest::Post;
using TarvoTest::RawServer;

// 200 with the request's path as its body.
std::string AnswerWithPath(const std::string& request) {
  return TarvoTest::Answer(200, TarvoTest::PathOf(request));
}

// Every nginx here serves the test PKI's certificate; the Requests trust its
// CA as if it were in the system store.
class RealServers : public ::testing::Test {
 protected:
  TarvoTest::TrustCaFile trusted{TarvoTest::TestPki::Get().caCert()};
};

// nginx closes a connection idle for longer than its keep-alive timeout; the
// next post finds it dead only when it sends, and goes out again on a new
// one. However often that happens, no post fails.
TEST_F(RealServers, IdleConnectionsClosedByNginxNeverFailAPost) {
  NginxSettings settings;
  settings.keepaliveTimeout = "200ms";
  NginxServer nginx(settings);
  Tarvo::Request request;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::string path = "/idle/" + std::to_string(i);
    EXPECT_EQ(Post(request, nginx.url(path), "reading"), Answered(200, path));
  }
}

// The same over plain HTTP, with a server that reads the third request on
// each connection and closes it unanswered.
TEST_F(RealServers, ConnectionsClosedAfterEverySecondAnswerNeverFailAPost) {
  RawServer server([](int fd, RawServer& self) {
    for (int answered = 0;; ++answered) {
      const std::string request = self.readRequest(fd);
      if (request.empty() || answered == 2) return;
      RawServer::SendAll(fd, AnswerWithPath(request));
    }
  });
  Tarvo::Request request;
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/closing/" + std::to_string(i);
    EXPECT_EQ(Post(request, server.url(path), "reading"), Answered(200, path));
  }
  EXPECT_GE(server.connectionsAccepted(), 10);
}

// nginx offering h2 answers before it has read the body. Over HTTP/2 this
// libcurl stalls such a post until the time limit once the body is larger
// than the stream window; the posts speak HTTP/1.1 and are answered at once.
TEST_F(RealServers, PostsSpeakHttp11WhereNginxOffersHttp2) {
  NginxSettings settings;
  settings.http2 = true;
  NginxServer nginx(settings);
  Tarvo::Request request;
  for (const size_t size : {size_t{64}, size_t{70000}, size_t{2} << 20}) {
    const std::string path = "/early/" + std::to_string(size);
    EXPECT_EQ(Post(request, nginx.url(path), std::string(size, 'b')),
              Answered(200, path));
  }

  request.setVerbose(true);
  TarvoTest::StderrCapture capture;
  const TarvoTest::PostOutcome outcome =
      Post(request, nginx.url("/traced"), "x");
  const std::string trace = capture.stop();
  EXPECT_EQ(outcome, Answered(200, "/traced"));
  EXPECT_NE(trace.find("> POST /traced HTTP/1.1"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("HTTP/2"), std::string::npos) << trace;
}

// nginx closes a connection after a few requests (keepalive_requests), with
// HTTP/2 offered and without TLS alike; every post is answered.
TEST_F(RealServers, NginxClosingAfterAFewRequestsFailsNoPost) {
  const struct {
    const char* name;
    bool tls;
    bool http2;
  } cases[] = {{"https offering h2", true, true}, {"http", false, false}};
  for (const auto& c : cases) {
    NginxSettings settings;
    settings.tls = c.tls;
    settings.http2 = c.http2;
    settings.keepaliveRequests = 2;
    NginxServer nginx(settings);
    Tarvo::Request request;
    for (int i = 0; i < 12; ++i) {
      const std::string path = "/few/" + std::to_string(i);
      EXPECT_EQ(Post(request, nginx.url(path), "body"), Answered(200, path))
          << c.name;
    }
  }
}

}  // namespace

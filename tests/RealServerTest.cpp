// SPDX-License-Identifier: MIT
// Long-lived Requests against nginx and a raw server: connections the server
// closes, HTTP/2 offered over ALPN, and header entries that would reframe the
// body.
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
using TarvoTest::BareText;
using TarvoTest::Headers;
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

// Entries that would make the server read the body another way than
// libcurl sends it are refused before anything is sent; the ones that state
// libcurl's own framing arrive as given. After each, the next post on the
// same Request gets its own answer.
TEST_F(RealServers, HeaderEntriesCannotReframeTheBody) {
  RawServer server([](int fd, RawServer& self) {
    for (std::string request; !(request = self.readRequest(fd)).empty();) {
      RawServer::SendAll(fd, AnswerWithPath(request));
    }
  });
  const char* kRefused = "post error, header field is invalid!";
  // A body that holds a whole request of its own: a server that took fewer
  // bytes as the body would answer it next.
  const std::string body =
      "a=1POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string length = std::to_string(body.size());
  const struct {
    const char* name;
    Headers headers;
  } refused[] = {
      {"shorter length", {{"Content-Length", "3"}}},
      {"longer length", {{"Content-Length", "1000"}}},
      {"length in other letters", {{"content-LENGTH", "3"}}},
      {"empty length removes the framing", {{"Content-Length", ""}}},
      {"length with a leading zero", {{"Content-Length", "0" + length}}},
      {"length with a blank", {{"Content-Length", " " + length}}},
      {"length and its sign", {{"Content-Length", "+" + length}}},
      {"blank before the colon", {{"Content-Length ", "3"}}},
      {"tab before the colon", {{"Content-Length\t", "3"}}},
      {"other coding", {{"Transfer-Encoding", "gzip"}}},
      {"coding list", {{"Transfer-Encoding", "gzip, chunked"}}},
      {"empty coding", {{"Transfer-Encoding", ""}}},
      {"chunked and a length",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", length}}},
      {"two exact lengths",
       {{"Content-Length", length}, {"content-length", length}}},
      {"chunked twice",
       {{"Transfer-Encoding", "chunked"}, {"transfer-encoding", "chunked"}}},
  };
  Tarvo::Request request;
  int posts = 0;
  for (const auto& c : refused) {
    EXPECT_EQ(Post(request, server.url("/refused"), body, c.headers),
              BareText(kRefused))
        << c.name;
    const std::string next = "/next/" + std::to_string(++posts);
    EXPECT_EQ(Post(request, server.url(next), "n"), Answered(200, next))
        << c.name;
  }
  ASSERT_EQ(server.requestCount(), static_cast<size_t>(posts));
  for (const std::string& received : server.requests()) {
    EXPECT_EQ(received.find("smuggled"), std::string::npos);
  }

  const struct {
    const char* name;
    Headers headers;
    const char* line;
    std::string wire;
  } allowed[] = {
      {"exact length", {{"Content-Length", length}}, "Content-Length: ", body},
      {"exact length in small letters",
       {{"content-length", length}},
       "content-length: ",
       body},
      {"chunked",
       {{"TRANSFER-ENCODING", "chunked"}},
       "TRANSFER-ENCODING: chunked",
       "" /* checked below */},
  };
  for (const auto& c : allowed) {
    const std::string path = "/allowed/" + std::to_string(++posts);
    ASSERT_EQ(Post(request, server.url(path), body, c.headers),
              Answered(200, path))
        << c.name;
    const std::string received = server.requests().back();
    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.name;
    const std::string head = received.substr(0, headEnd + 2);
    const std::string sentBody = received.substr(headEnd + 4);
    EXPECT_NE(head.find(std::string("\r\n") + c.line), std::string::npos)
        << c.name << "\n"
        << head;
    if (!c.wire.empty()) {
      EXPECT_EQ(sentBody, c.wire) << c.name;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << c.name;
    } else {
      // libcurl chunks the body itself, and announces no length beside it.
      std::string chunk = sentBody;
      std::string decoded;
      while (true) {
        const size_t lineEnd = chunk.find("\r\n");
        const size_t size = std::stoul(chunk.substr(0, lineEnd), nullptr, 16);
        if (size == 0) break;
        decoded += chunk.substr(lineEnd + 2, size);
        chunk = chunk.substr(lineEnd + 2 + size + 2);
      }
      EXPECT_EQ(decoded, body) << c.name;
      EXPECT_EQ(head.find("ontent-Length"), std::string::npos) << c.name;
    }
    const std::string next = "/next/" + std::to_string(++posts);
    EXPECT_EQ(Post(request, server.url(next), "n"), Answered(200, next))
        << c.name;
  }
  EXPECT_EQ(server.requestCount(), static_cast<size_t>(posts));
}

}  // namespace

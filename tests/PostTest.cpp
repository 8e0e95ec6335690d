// SPDX-License-Identifier: MIT
// post over plain HTTP: the checks before sending, the wire, the answers.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::BareText;
using TarvoTest::Headers;
using TarvoTest::HttpServer;
using TarvoTest::Post;
using TarvoTest::RawServer;
using TarvoTest::TransferFailure;

// The body as the server read it: the bytes after the head, de-chunked
// where the head announces chunks ("" with a note when the chunks do not
// parse).
std::string BodyAsRead(const std::string& received) {
  const size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "(no end of the head)";
  std::string head = received.substr(0, headEnd + 2);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string rest = received.substr(headEnd + 4);
  if (head.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos) {
    return rest;
  }
  std::string decoded;
  while (true) {
    const size_t lineEnd = rest.find("\r\n");
    if (lineEnd == std::string::npos || lineEnd == 0 ||
        rest.find_first_not_of("0123456789abcdefABCDEF") != lineEnd) {
      return "(not chunks: " + rest + ")";
    }
    const size_t size = std::stoul(rest.substr(0, lineEnd), nullptr, 16);
    if (size == 0) return decoded;
    if (rest.size() < lineEnd + 2 + size + 2) return "(short chunk)";
    decoded += rest.substr(lineEnd + 2, size);
    rest = rest.substr(lineEnd + 2 + size + 2);
  }
}

// Whether the head of `received` has a line named `name`, in any letters.
bool HasHeaderLine(const std::string& received, const std::string& name) {
  std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
  std::string key = "\r\n" + name + ":";
  for (std::string* text : {&head, &key}) {
    std::transform(text->begin(), text->end(), text->begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  return head.find(key) != std::string::npos;
}

TEST(Post, PreconditionFailuresAreBareTextsAndSendNothing) {
  RawServer server(RawServer::AnswerOk("ok"));
  const std::string port = std::to_string(server.port());
  const char* kEmpty = "post error, url is empty!";
  const char* kNoHttp = "not http protocal find in the url!";
  const char* kBadHeader = "post error, header field is invalid!";
  const std::string good = server.url("/");
  const struct {
    const char* name;
    std::string url;
    Headers headers;
    const char* expected;
  } cases[] = {
      {"empty url", "", {}, kEmpty},
      {"empty url wins over bad header", "", {{"a\r\nb", "1"}}, kEmpty},
      {"ftp without the letters",
       "ftp://127.0.0.1:" + port + "/file",
       {},
       kNoHttp},
      {"scheme in capitals", "HTTP://127.0.0.1:" + port + "/", {}, kNoHttp},
      {"https in capitals", "HTTPS://127.0.0.1:" + port + "/", {}, kNoHttp},
      {"no scheme at all", "127.0.0.1:" + port, {}, kNoHttp},
      {"CR LF in a value", good, {{"X-Ok", "1\r\nX-Evil: 1"}}, kBadHeader},
      {"LF alone in a value", good, {{"X-Ok", "1\nX-Evil: 1"}}, kBadHeader},
      {"CR alone in a value", good, {{"X-Ok", "1\r"}}, kBadHeader},
      {"NUL in a value", good, {{"X-Ok", std::string("a\0b", 3)}}, kBadHeader},
      {"line break in a name", good, {{"X-A\r\nX-B", "1"}}, kBadHeader},
      {"CR alone in a name", good, {{"X-A\rX-B", "1"}}, kBadHeader},
      {"LF alone in a name", good, {{"X-A\nX-Evil", "1"}}, kBadHeader},
      {"NUL in a name", good, {{std::string("X\0Y", 3), "1"}}, kBadHeader},
      {"colon in a name", good, {{"X-A: 2\r\nX", "1"}}, kBadHeader},
      {"plain colon in a name", good, {{"X:A", "1"}}, kBadHeader},
      {"empty name", good, {{"", "1"}}, kBadHeader},
      // An empty Host line would name no host.
      {"empty Host", good, {{"Host", ""}}, kBadHeader},
      {"Host of blanks", good, {{"host", " \t "}}, kBadHeader},
      {"empty Host in capitals", good, {{"HOST", ""}}, kBadHeader},
      {"one bad among good",
       good,
       {{"X-1", "1"}, {"X-2", "2"}, {"X-3", "3\n"}, {"X-4", "4"}},
       kBadHeader},
  };
  Tarvo::Request request;
  for (const auto& c : cases) {
    EXPECT_EQ(Post(request, c.url, "body", c.headers), BareText(c.expected))
        << c.name;
  }
  // One good post after all of them: it is the only request the server saw.
  EXPECT_EQ(request.post(good, "last", {}).httpCode(), 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\n\r\nlast"), std::string::npos);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// Every byte value, in a name and in a value: a name is a token, a value
// holds no control byte but HTAB, and no DEL. What is refused sends nothing;
// what is allowed arrives as given.
TEST(Post, HeaderBytesOutsideTheRuleAreRefusedAndTheRestArriveAsGiven) {
  const std::string tokenMarks = "!#$%&'*+-.^_`|~";
  auto inName = [&](unsigned char c) {
    return std::isalnum(c) != 0 ||
           (c != 0 &&
            tokenMarks.find(static_cast<char>(c)) != std::string::npos);
  };
  auto inValue = [](unsigned char c) {
    return (c >= 0x20 && c != 0x7f) || c == '\t';
  };
  auto classOf = [](unsigned char c) {
    if (c == 0x7f) return std::string("DEL");
    if (c < 0x20) return "control byte " + std::to_string(c);
    if (c >= 0x80) return "byte " + std::to_string(c) + " above ASCII";
    return std::string("'") + static_cast<char>(c) + "'";
  };
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  size_t sent = 0;
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    const std::string byte(1, static_cast<char>(c));
    const struct {
      const char* where;
      std::string name;
      std::string value;
      bool allowed;
    } cases[] = {
        {"name", "X-" + byte + "Y", "v", inName(c)},
        {"value", "X-Value", "a" + byte + "b", inValue(c)},
    };
    for (const auto& k : cases) {
      const TarvoTest::PostOutcome outcome =
          Post(request, server.url("/"), "body", {{k.name, k.value}});
      const auto raw = server.requests();
      const bool arrived = raw.size() > sent;
      sent = raw.size();
      const std::string what = classOf(c) + " in a " + k.where;
      if (!k.allowed) {
        EXPECT_EQ(outcome, BareText("post error, header field is invalid!"))
            << what;
        EXPECT_FALSE(arrived) << what;
        continue;
      }
      EXPECT_EQ(outcome, TarvoTest::Answered(200, "ok")) << what;
      EXPECT_TRUE(arrived) << what;
      if (arrived) {
        EXPECT_NE(raw.back().find("\r\n" + k.name + ": " + k.value + "\r\n"),
                  std::string::npos)
            << what;
      }
    }
  }
  // The allowed ones: the 77 bytes of a token, and the 256 - 33 + 1 bytes
  // of a value.
  EXPECT_EQ(sent, 77u + 224u);
}

// Entries that would make the server read the body another way than
// libcurl sends it are refused before anything is sent; the ones that state
// libcurl's own framing arrive as given. After each, the next post on the
// same Request gets its own answer.
TEST(Post, HeaderEntriesCannotReframeTheBody) {
  RawServer server([](int fd, RawServer& self) {
    for (std::string request; !(request = self.readRequest(fd)).empty();) {
      RawServer::SendAll(fd,
                         TarvoTest::Answer(200, TarvoTest::PathOf(request)));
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

  // Each arrives with its line as given, the body whole in the framing it
  // names, and no line of the other framing beside it (libcurl chunks the
  // body itself where the entry says chunked).
  const struct {
    const char* name;
    Headers headers;
    const char* line;
    const char* otherFraming;
  } allowed[] = {
      {"exact length",
       {{"Content-Length", length}},
       "Content-Length: ",
       "Transfer-Encoding"},
      {"exact length in small letters",
       {{"content-length", length}},
       "content-length: ",
       "Transfer-Encoding"},
      {"chunked",
       {{"TRANSFER-ENCODING", "chunked"}},
       "TRANSFER-ENCODING: chunked\r\n",
       "Content-Length"},
  };
  for (const auto& c : allowed) {
    const std::string path = "/allowed/" + std::to_string(++posts);
    ASSERT_EQ(Post(request, server.url(path), body, c.headers),
              Answered(200, path))
        << c.name;
    const std::string received = server.requests().back();
    EXPECT_NE(received.find(std::string("\r\n") + c.line), std::string::npos)
        << c.name << "\n"
        << received;
    EXPECT_EQ(BodyAsRead(received), body) << c.name;
    EXPECT_FALSE(HasHeaderLine(received, c.otherFraming)) << c.name;
    const std::string next = "/next/" + std::to_string(++posts);
    EXPECT_EQ(Post(request, server.url(next), "n"), Answered(200, next))
        << c.name;
  }
  EXPECT_EQ(server.requestCount(), static_cast<size_t>(posts));
}

TEST(Post, HttpAnywhereInTheUrlPassesTheCheck) {
  // The letters may stand anywhere, here in the path of a plain http URL
  // whose scheme they also form.
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  EXPECT_EQ(request.post(server.url("/x/http"), "", {}).httpCode(), 200);
}

TEST(Post, RequestArrivesAsSent) {
  RawServer server(RawServer::AnswerOk("done"));
  Tarvo::Request request;
  Tarvo::Response response = request.post(
      server.url("/api/items?id=7"), "{\"a\":1}",
      {{"X-Trace", "abc 123"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(response.httpCode(), 200);
  EXPECT_EQ(response.getContent(), "done");

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  EXPECT_EQ(raw.rfind("POST /api/items?id=7 HTTP/1.1\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nX-Trace: abc 123\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.find("application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_NE(raw.find("\r\nContent-Length: 7\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 7), "{\"a\":1}");
}

TEST(Post, HeaderLinesFollowTheMapOrder) {
  RawServer server(RawServer::AnswerOk("ok"));
  Headers headers;
  for (int i = 0; i < 12; ++i) {
    headers["X-H" + std::to_string(i)] = "v" + std::to_string(i);
  }
  // Names that differ only in case are separate lines.
  headers["X-Case"] = "upper";
  headers["x-case"] = "lower";
  // Lines longer than most, built another way.
  headers["X-Long"] = std::string(300, 'L') + "end";
  headers["X-Edge"] = std::string(256 - 8, 'E');
  Tarvo::Request request;
  request.post(server.url("/"), "", headers);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  size_t previous = 0;
  for (const auto& [name, value] : headers) {
    const size_t at = raw.find("\r\n" + name + ": " + value + "\r\n");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name << " out of the map's order";
    previous = at;
  }
}

TEST(Post, BodiesAreSentByteForByte) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"NUL inside", std::string("before\0after\0", 13)},
      {"only NULs", std::string(5, '\0')},
      {"all byte values",
       [] {
         std::string all;
         for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
         return all;
       }()},
      {"large", TarvoTest::PatternBytes(3 << 20)},
  };
  HttpServer server;
  Tarvo::Request request;
  for (const auto& c : cases) {
    // An empty Expect value keeps libcurl from waiting for 100-continue; the
    // content type keeps the server from capping the body as a form.
    Tarvo::Response response = request.post(
        server.url("/"), c.body,
        {{"Expect", ""}, {"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(response.httpCode(), 200) << c.name;
  }
  const auto received = server.received();
  ASSERT_EQ(received.size(), std::size(cases));
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].method, "POST") << cases[i].name;
    EXPECT_EQ(received[i].body.size(), cases[i].body.size()) << cases[i].name;
    EXPECT_TRUE(received[i].body == cases[i].body) << cases[i].name;
  }
}

TEST(Post, HeadersOfOnePostDoNotReachTheNext) {
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  request.post(server.url("/1"), "", {{"X-First", "1"}, {"X-Second", "2"}});
  request.post(server.url("/2"), "", {});
  request.post(server.url("/3"), "", {{"X-Third", "3"}});
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_NE(raw[0].find("X-First: 1"), std::string::npos);
  EXPECT_EQ(raw[1].find("X-First"), std::string::npos) << raw[1];
  EXPECT_EQ(raw[1].find("X-Second"), std::string::npos) << raw[1];
  EXPECT_NE(raw[2].find("X-Third: 3"), std::string::npos);
  EXPECT_EQ(raw[2].find("X-First"), std::string::npos) << raw[2];
}

TEST(Post, EmptyValueRemovesTheTransportsOwnHeader) {
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  request.post(server.url("/"), "", {{"Accept", ""}, {"X-Empty", ""}});
  request.post(server.url("/"), "", {});
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].find("Accept:"), std::string::npos) << raw[0];
  EXPECT_EQ(raw[0].find("X-Empty"), std::string::npos) << raw[0];
  EXPECT_NE(raw[1].find("\r\nAccept: */*\r\n"), std::string::npos) << raw[1];
}

// The header lines of a recorded request, without their CR LF.
std::vector<std::string> HeaderLinesOf(const std::string& raw) {
  std::vector<std::string> lines;
  size_t at = raw.find("\r\n") + 2;
  for (size_t end; (end = raw.find("\r\n", at)) != at; at = end + 2) {
    lines.push_back(raw.substr(at, end - at));
  }
  return lines;
}

// What libcurl makes of entries that a reader of the map cannot foresee:
// values of blanks only send nothing (and remove libcurl's own header of
// that name); entries named Host, in any letter case, become the one Host
// line, in libcurl's spelling, with the first such entry's value.
TEST(Post, BlankValuesSendNothingAndHostEntriesBecomeTheOneHostLine) {
  RawServer server(RawServer::AnswerOk("ok"));
  Tarvo::Request request;
  const Headers hosts = {{"Host", "first.test"}, {"HOST", "second.test"}};
  const std::string firstHost = hosts.begin()->second;
  const struct {
    const char* name;
    Headers headers;
    std::vector<std::string> present;
    std::vector<std::string> absent;  // no line starts with these
  } cases[] = {
      {"blanks only", {{"X-Blank", " \t "}}, {}, {"X-Blank"}},
      {"blanks only, libcurl's own", {{"Accept", "  "}}, {}, {"Accept:"}},
      {"Host in other letters",
       {{"hOsT", "example.test"}},
       {"Host: example.test"},
       {"hOsT"}},
      {"two Host entries", hosts, {"Host: " + firstHost}, {"HOST"}},
  };
  for (const auto& c : cases) {
    request.post(server.url("/"), "", c.headers);
    const std::vector<std::string> lines =
        HeaderLinesOf(server.requests().back());
    int hostLines = 0;
    for (const auto& line : lines) {
      if (strncasecmp(line.c_str(), "host:", 5) == 0) ++hostLines;
      for (const auto& prefix : c.absent) {
        EXPECT_NE(line.rfind(prefix, 0), 0u) << c.name << ": " << line;
      }
    }
    EXPECT_EQ(hostLines, 1) << c.name;
    for (const auto& line : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << c.name << ": " << line;
    }
  }
}

TEST(Post, AnyStatusIsAnOrdinaryResult) {
  const struct {
    const char* path;
    long code;
    std::string body;
  } cases[] = {
      {"/status/200", 200, "status 200"},
      {"/status/201", 201, "status 201"},
      {"/empty", 204, ""},
      {"/redirect", 302, "moved"},
      {"/status/404", 404, "status 404"},
      {"/status/500", 500, "status 500"},
      {"/status/503", 503, "status 503"},
      {"/nul", 200, HttpServer::NulBody()},
      {"/big/5000000", 200, TarvoTest::PatternBytes(5000000)},
  };
  HttpServer server;
  Tarvo::Request request;
  for (const auto& c : cases) {
    Tarvo::Response response = request.post(server.url(c.path), "x", {});
    EXPECT_EQ(response.httpCode(), c.code) << c.path;
    EXPECT_EQ(response.getContent().size(), c.body.size()) << c.path;
    EXPECT_TRUE(response.getContent() == c.body) << c.path;
  }
  // The redirect was not followed: the server saw each path once, and never
  // the redirect's target.
  const auto received = server.received();
  ASSERT_EQ(received.size(), std::size(cases));
  for (const auto& r : received) EXPECT_NE(r.path, "/landing");
}

TEST(Post, ConsecutivePostsReuseOneConnection) {
  HttpServer server;
  Tarvo::Request request;
  for (int i = 0; i < 5; ++i) request.post(server.url("/"), "x", {});
  const auto received = server.received();
  ASSERT_EQ(received.size(), 5u);
  for (const auto& r : received) {
    EXPECT_EQ(r.remotePort, received[0].remotePort);
  }

  RawServer raw(RawServer::AnswerOk("ok"));
  for (int i = 0; i < 3; ++i) request.post(raw.url("/"), "x", {});
  EXPECT_EQ(raw.requests().size(), 3u);
  EXPECT_EQ(raw.connectionsAccepted(), 1);
}

TEST(Post, SilentServerFailsAfterTheTimeLimitAndRequestRecovers) {
  TarvoTest::SilentListener silent;
  HttpServer server;
  Tarvo::Request request;
  const TarvoTest::PostOutcome silence =
      Post(request, "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  EXPECT_EQ(silence, TransferFailure(CURLE_OPERATION_TIMEDOUT));
  EXPECT_GE(silence.took, std::chrono::milliseconds(2900));
  EXPECT_LT(silence.took, std::chrono::seconds(10));

  EXPECT_EQ(Post(request, server.url("/"), "again"), Answered(200, "ok"));
}

// A server that answers each request after `delay`.
RawServer::Behaviour AnswerAfter(std::chrono::milliseconds delay) {
  return [delay](int fd, RawServer& self) {
    while (!self.readRequest(fd).empty()) {
      std::this_thread::sleep_for(delay);
      RawServer::SendAll(fd, TarvoTest::Answer(200, "in"));
    }
  };
}

// The limit is 3 seconds, not more: a server that answers after 3.5 s is cut
// off, one that answers after 2.3 s is heard (the silent server above shows
// it is not less than 2.9 s).
TEST(Post, AnswerAfterTheLimitIsCutOffAndOneBeforeItArrives) {
  RawServer late(AnswerAfter(std::chrono::milliseconds(3500)));
  RawServer early(AnswerAfter(std::chrono::milliseconds(2300)));
  Tarvo::Request request;
  EXPECT_EQ(Post(request, late.url("/")),
            TransferFailure(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(Post(request, early.url("/"), "b"), Answered(200, "in"));
}

TEST(Post, RefusedConnectionIsATransferFailure) {
  TarvoTest::ClosedPort closed;
  Tarvo::Request request;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  EXPECT_EQ(Post(request, url), TransferFailure(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(Post(request, url), TransferFailure(CURLE_COULDNT_CONNECT));
}

TEST(Post, MalformedUrlWithTheLettersIsLeftToTheTransport) {
  Tarvo::Request request;
  EXPECT_EQ(Post(request, "http://"), TransferFailure(CURLE_URL_MALFORMAT));
}

}  // namespace

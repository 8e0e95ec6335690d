// SPDX-License-Identifier: MIT
// A Request puts on the wire what libcurl driven the ordinary way puts there:
// the same request bytes and the same outcome, for URL shapes, header maps and
// sequences of posts that change them, on every libcurl the suite runs on.
#include <Tarvo/Request.h>
#include <Tarvo/internal/PostOptions.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/PostOutcome.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"

namespace {

using TarvoTest::Headers;
using TarvoTest::PostOutcome;
using TarvoTest::RawServer;

struct OnePost {
  std::string url;
  Headers headers;
  std::string body = "body";
};

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t AppendAnswer(char* ptr, size_t size, size_t nmemb, void* target) {
  static_cast<std::string*>(target)->append(ptr, size * nmemb);
  return size * nmemb;
}

// libcurl driven the ordinary way: one handle, and for every post the URL, a
// header list built for it in the map's order and every option of a post.
std::vector<PostOutcome> PostTheOrdinaryWay(const std::vector<OnePost>& posts) {
  const std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  EXPECT_NE(handle, nullptr);
  curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(256) << 20);
  std::vector<PostOutcome> outcomes;
  for (const OnePost& post : posts) {
    std::unique_ptr<curl_slist, SlistFree> list;
    curl_slist* tail = nullptr;
    for (const auto& [name, value] : post.headers) {
      curl_slist* node =
          curl_slist_append(nullptr, (name + ": " + value).c_str());
      if (tail == nullptr) {
        list.reset(node);
      } else {
        tail->next = node;
      }
      tail = node;
    }
    std::string answer;
    Tarvo::internal::ApplyOrdinaryPostOptions(handle.get(), post.url, post.body,
                                              list.get(), AppendAnswer, &answer,
                                              false);
    const CURLcode outcome = curl_easy_perform(handle.get());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, nullptr);
    if (outcome != CURLE_OK) {
      outcomes.push_back(TarvoTest::TransferFailure(outcome));
      continue;
    }
    long code = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
    outcomes.push_back(TarvoTest::Answered(code, answer));
  }
  return outcomes;
}

std::vector<PostOutcome> PostOnOneRequest(const std::vector<OnePost>& posts) {
  Tarvo::Request request;
  std::vector<PostOutcome> outcomes;
  for (const OnePost& post : posts) {
    outcomes.push_back(
        TarvoTest::Post(request, post.url, post.body, post.headers));
  }
  return outcomes;
}

// The posts with `$` in each URL replaced by the server's port.
std::vector<OnePost> OnPort(std::vector<OnePost> posts, int port) {
  for (OnePost& post : posts) {
    const size_t at = post.url.find('$');
    if (at != std::string::npos) post.url.replace(at, 1, std::to_string(port));
  }
  return posts;
}

// Runs the posts on one Request, then the ordinary way, against one server
// that behaves as `behaviour`, and expects the same outcomes and the same
// request bytes, post for post. The Request is gone (its connection closed)
// before the ordinary client connects, since the server serves one
// connection at a time.
void ExpectSameWire(const std::vector<OnePost>& shape,
                    const RawServer::Behaviour& behaviour,
                    const std::string& name) {
  RawServer server(behaviour);
  const std::vector<OnePost> posts = OnPort(shape, server.port());
  const std::vector<PostOutcome> tarvo = PostOnOneRequest(posts);
  const size_t tarvoRequests = server.requestCount();
  const std::vector<PostOutcome> ordinary = PostTheOrdinaryWay(posts);
  EXPECT_EQ(tarvo, ordinary) << name;
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2 * tarvoRequests) << name;
  for (size_t i = 0; i < tarvoRequests; ++i) {
    EXPECT_EQ(requests[i], requests[tarvoRequests + i])
        << name << ", request " << i;
  }
}

RawServer::Behaviour KeepsConnections() { return RawServer::AnswerOk("ok"); }

// Answers one request and closes the connection, so that every post opens
// one (and a Request resets its handle after each).
RawServer::Behaviour ClosesEachConnection() {
  return [](int fd, RawServer& server) {
    if (!server.readRequest(fd).empty()) {
      RawServer::SendAll(fd,
                         TarvoTest::Answer(200, "ok", {"Connection: close"}));
    }
  };
}

TEST(SameWire, UrlShapesGoOutAsTheOrdinaryWaySendsThem) {
  const Headers type = {{"Content-Type", "text/plain"}};
  // clang-format off
  const struct {
    const char* name;
    const char* url;
  } cases[] = {
      {"plain", "http://127.0.0.1:$/post"},
      {"empty query", "http://127.0.0.1:$/post?"},
      {"query and fragment", "http://127.0.0.1:$/post?a=1&b=%20x#frag"},
      {"no path", "http://127.0.0.1:$"},
      {"dot segments", "http://127.0.0.1:$/a/../b/./post"},
      {"double slashes", "http://127.0.0.1:$//x//post"},
      {"user and password", "http://user:pa%3Ass@127.0.0.1:$/http"},
      {"scheme in capitals", "HTTP://127.0.0.1:$/http"},
      {"no scheme", "127.0.0.1:$/http"},
      {"name of the host", "http://localhost:$/post"},
      {"address in short form", "http://127.1:$/http"},
      {"bytes past ASCII", "http://127.0.0.1:$/p\xc3\xa4th?\xc3\xbc"},
      {"bad escape", "http://127.0.0.1:$/post?q=%zz"},
      {"escapes in small letters", "http://127.0.0.1:$/;%%aa%Ab%9c%%?q=%ab"},
      {"control byte", "http://127.0.0.1:$/x\x01http"},
      {"port out of range", "http://127.0.0.1:99999/http"},
      {"open bracket", "http://[::1/http"},
      {"other scheme", "ftp://127.0.0.1:$/http"},
      {"no host", "http:///post"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Twice on one Request: the second post meets the kept URL.
    ExpectSameWire({{c.url, type}, {c.url, type}}, KeepsConnections(), c.name);
  }
}

TEST(SameWire, HeaderMapsGoOutAsTheOrdinaryWaySendsThem) {
  const struct {
    const char* name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"none", {}, "body"},
      {"one", {{"X-One", "1"}}, "body"},
      {"removed and replaced", {{"Expect", ""}, {"Accept", "a/b"}}, "body"},
      {"host", {{"Host", "example.test"}}, "body"},
      {"length and NUL in the body",
       {{"Content-Length", "5"}},
       std::string("b\0dy!", 5)},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, "body"},
      {"empty body", {{"X-A", "a"}, {"X-B", "b"}}, ""},
      {"connection entries",
       {{"connection", " a\t"}, {"X-A", "a"}, {"CONNECTION", "b "}},
       "body"},
      // Past 1 MiB the body goes through a larger send buffer.
      {"large body", {{"Expect", ""}}, std::string((3 << 20) / 2, 'b')},
  };
  for (const auto& c : cases) {
    const OnePost post{"http://127.0.0.1:$/h", c.headers, c.body};
    ExpectSameWire({post, post}, KeepsConnections(), c.name);
  }
}

// A Request keeps the URL and the header list between posts: each post that
// names another one must send its own, and a reset of the handle (after
// every post that opened a connection) must not lose them.
TEST(SameWire, ChangedUrlsAndMapsGoOutAsTheOrdinaryWaySendsThem) {
  const Headers a = {{"X-Map", "a"}};
  const Headers b = {{"X-Map", "b"}};
  const Headers ab = {{"X-Map", "a"}, {"X-Other", "b"}};
  const Headers other = {{"X-Other", "a"}};
  const std::vector<OnePost> changing = {
      {"http://127.0.0.1:$/first", a},  {"http://127.0.0.1:$/second", a},
      {"http://127.0.0.1:$/first", a},  {"http://127.0.0.1:$/first", b},
      {"http://127.0.0.1:$/first", ab}, {"http://127.0.0.1:$/first", other},
      {"http://127.0.0.1:$/first", {}}, {"http://127.0.0.1:$/first", a},
      {"http://[::1/http", a},          {"http://127.0.0.1:$/first", a},
  };
  ExpectSameWire(changing, KeepsConnections(), "kept connection");
  ExpectSameWire(changing, ClosesEachConnection(), "a connection each");
}

// What each post sends, read by the server: the URL and header map of every
// post of a Request whose handle is reset after each (a new connection each).
TEST(SameWire, ResetKeepsNeitherAStaleNorALostUrlOrList) {
  RawServer server(ClosesEachConnection());
  const std::string first = server.url("/first");
  const std::string second = server.url("/second");
  Tarvo::Request request;
  const Headers a = {{"X-Map", "a"}};
  for (const std::string& url : {first, first, second, second, first}) {
    EXPECT_EQ(TarvoTest::Post(request, url, "body", a),
              TarvoTest::Answered(200, "ok"));
  }
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const char* paths[] = {"/first", "/first", "/second", "/second", "/first"};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(TarvoTest::PathOf(requests[i]), paths[i]) << i;
    EXPECT_NE(requests[i].find("\r\nX-Map: a\r\n"), std::string::npos) << i;
  }
}

// Clearing the client certificate resets the handle on every libcurl: the
// next post with the same URL, body and map sends what the first sent.
TEST(SameWire, ClearedClientCertificateLosesNoOptionOfAPost) {
  RawServer server(KeepsConnections());
  const std::string url = server.url("/first");
  const Headers a = {{"X-Map", "a"}};
  Tarvo::Request request;
  EXPECT_EQ(TarvoTest::Post(request, url, "body", a),
            TarvoTest::Answered(200, "ok"));
  request.setClientCertificate("", "");
  EXPECT_EQ(TarvoTest::Post(request, url, "body", a),
            TarvoTest::Answered(200, "ok"));
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\r\nX-Map: a\r\n"), std::string::npos);
  EXPECT_EQ(requests[0], requests[1]);
}

// A proxy variable set between two posts of one Request takes effect on the
// next post, and one unset again stops taking effect, as libcurl reads them
// for every transfer.
TEST(SameWire, ProxyVariablesAreReadForEveryPost) {
  RawServer origin(KeepsConnections());
  RawServer proxy(RawServer::AnswerOk("proxied"));
  const std::string url = origin.url("/first");
  Tarvo::Request request;
  // The second on the kept connection, which leaves the handle as it is.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(TarvoTest::Post(request, url, "body", {}),
              TarvoTest::Answered(200, "ok"));
  }
  ASSERT_EQ(setenv("http_proxy", proxy.url("").c_str(), 1), 0);
  const PostOutcome proxied = TarvoTest::Post(request, url, "body", {});
  ASSERT_EQ(unsetenv("http_proxy"), 0);
  EXPECT_EQ(proxied, TarvoTest::Answered(200, "proxied"));
  EXPECT_EQ(TarvoTest::Post(request, url, "body", {}),
            TarvoTest::Answered(200, "ok"));
  const std::vector<std::string> through = proxy.requests();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].rfind("POST " + url + " HTTP/1.1\r\n", 0), 0u)
      << through[0];
  EXPECT_EQ(origin.requests().size(), 3u);
}

}  // namespace

// tarvo-post, run as the real binary against loopback servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/RawServer.h"
#include "support/ReadFile.h"
#include "support/TemporaryFile.h"
#include "support/TlsLibrary.h"

namespace {

using TarvoTest::HttpServer;
using TarvoTest::ProcessResult;
using TarvoTest::RawServer;
using TarvoTest::TransferFailureMessage;

ProcessResult TarvoPost(std::vector<std::string> args,
                        const std::string& input = "") {
  args.insert(args.begin(), TARVO_POST_PATH);
  return TarvoTest::RunProcess(args, input);
}

// The body of the one request a raw server received.
std::string BodyOf(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

TEST(TarvoPost, UsageErrorsExitTwoWithAOneLineHint) {
  const std::string missing = "/nonexistent/tarvo-data";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"unknown flag", {"--bogus", "http://127.0.0.1:1/"}},
      {"unknown short flag", {"-X", "http://127.0.0.1:1/"}},
      {"flag without its value", {"http://127.0.0.1:1/", "-H"}},
      {"value given to a switch", {"--fail=yes", "http://127.0.0.1:1/"}},
      {"header without a colon", {"-H", "NoColon", "http://127.0.0.1:1/"}},
      {"cert without key", {"--cert", "c.pem", "https://127.0.0.1:1/"}},
      {"key without cert", {"--key", "k.pem", "https://127.0.0.1:1/"}},
      {"unreadable data file", {"-d", "@" + missing, "http://127.0.0.1:1/"}},
      {"unreadable binary file",
       {"--data-binary", "@" + missing, "http://127.0.0.1:1/"}},
      {"data file is a directory", {"-d", "@/", "http://127.0.0.1:1/"}},
      {"data file that fails to read (EIO)",
       {"-d", "@/proc/self/mem", "http://127.0.0.1:1/"}},
      {"two URLs", {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}},
      {"flags but no URL", {"-i", "-f"}},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPost(c.args);
    EXPECT_EQ(result.exitCode, 2) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
    ASSERT_FALSE(result.err.empty()) << c.name;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1)
        << c.name << ": " << result.err;
    EXPECT_NE(result.err.find("tarvo-post --help"), std::string::npos)
        << c.name;
  }
}

// Through the shell, for what RunProcess does not set up: `redirect` applies
// to tarvo-post, which gets `args`.
ProcessResult TarvoPostInShell(const std::string& prefix,
                               const std::string& redirect,
                               std::vector<std::string> args) {
  args.insert(args.begin(),
              {"/bin/sh", "-c", prefix + " \"$0\" \"$@\" " + redirect,
               TARVO_POST_PATH});
  return TarvoTest::RunProcess(args);
}

TEST(TarvoPost, UnreadableStandardInputOrDeniedFileExitTwo) {
  RawServer server(RawServer::AnswerOk("answer"));
  const ProcessResult directory =
      TarvoPostInShell("exec", "</", {"-d", "@-", server.url("/")});
  EXPECT_EQ(directory.exitCode, 2);
  EXPECT_EQ(directory.err,
            "tarvo-post: cannot read standard input (try 'tarvo-post "
            "--help')\n");

  // Root reads any file whatever its mode, so the file is read as nobody.
  const std::string denied = TarvoTest::TemporaryFile("secret");
  ASSERT_EQ(chmod(denied.c_str(), 0), 0);
  const std::string prefix =
      geteuid() == 0 ? "exec setpriv --reuid=65534 --regid=65534 --clear-groups"
                     : "exec";
  const ProcessResult asNobody =
      TarvoPostInShell(prefix, "", {"-d", "@" + denied, server.url("/")});
  if (asNobody.err.find("setpriv") != std::string::npos ||
      asNobody.exitCode == 126 || asNobody.exitCode == 127) {
    GTEST_SKIP() << "cannot run tarvo-post without root's rights here: "
                 << asNobody.err;
  }
  EXPECT_EQ(asNobody.exitCode, 2);
  EXPECT_EQ(asNobody.err, "tarvo-post: cannot read data file " + denied +
                              " (try 'tarvo-post --help')\n");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(TarvoPost, FailedWriteOfTheAnswerExitsOne) {
  RawServer server(RawServer::AnswerOk("answer"));
  const struct {
    const char* name;
    std::string redirect;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"-o a full device",
       "",
       {"-o", "/dev/full", server.url("/")},
       "tarvo-post: cannot write /dev/full\n"},
      {"-o a directory",
       "",
       {"-o", "/", server.url("/")},
       "tarvo-post: cannot write /\n"},
      {"standard output a full device",
       ">/dev/full",
       {server.url("/")},
       "tarvo-post: cannot write standard output\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPostInShell("exec", c.redirect, c.args);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(TarvoPost, HelpAndVersion) {
  const ProcessResult help = TarvoPost({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: tarvo-post [options] URL\n", 0), 0u);
  EXPECT_EQ(TarvoPost({"-h"}).out, help.out);
  const ProcessResult version = TarvoPost({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "tarvo-post " TARVO_VERSION "\n");
}

TEST(TarvoPost, RequestArrivesAsGiven) {
  const std::string binary(
      "\0\x01\xff"
      "binary\r\n\0end",
      14);
  const std::string dataFile = TarvoTest::TemporaryFile(binary);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string body;
  } cases[] = {
      {"no data", {}, "", ""},
      {"-d text", {"-d", "a=1"}, "", "a=1"},
      {"--data=text", {"--data=a=1"}, "", "a=1"},
      {"-d twice joins with &", {"-d", "a=1", "-d", "b=2"}, "", "a=1&b=2"},
      {"-d @file keeps every byte", {"-d", "@" + dataFile}, "", binary},
      {"--data-binary @file", {"--data-binary", "@" + dataFile}, "", binary},
      {"@- reads standard input", {"-d", "@-"}, binary, binary},
  };
  for (const auto& c : cases) {
    RawServer server(RawServer::AnswerOk("answer"));
    std::vector<std::string> args = c.args;
    args.push_back(server.url("/path"));
    const ProcessResult result = TarvoPost(args, c.input);
    EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "answer") << c.name;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    const std::string raw = server.requests()[0];
    EXPECT_EQ(raw.rfind("POST /path HTTP/1.1\r\n", 0), 0u) << c.name;
    EXPECT_TRUE(BodyOf(raw) == c.body) << c.name;
  }
}

TEST(TarvoPost, HeadersSplitAtTheFirstColon) {
  RawServer server(RawServer::AnswerOk("ok"));
  const ProcessResult result =
      TarvoPost({"-H", "X-Plain: value", "--header", "X-Tight:tight", "-H",
                 "X-Two:  two blanks", "-H", "X-Url: http://a:b/c", "-H",
                 "Accept:", server.url("/")});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  for (const char* line :
       {"\r\nX-Plain: value\r\n", "\r\nX-Tight: tight\r\n",
        "\r\nX-Two:  two blanks\r\n", "\r\nX-Url: http://a:b/c\r\n"}) {
    EXPECT_NE(raw.find(line), std::string::npos) << line << raw;
  }
  EXPECT_EQ(raw.find("Accept"), std::string::npos) << raw;
}

TEST(TarvoPost, LaterHeaderOfTheSameNameReplacesTheEarlier) {
  RawServer server(RawServer::AnswerOk("ok"));
  const ProcessResult result =
      TarvoPost({"-H", "X-Same: first", "-H", "X-Same: second", "-H",
                 "Accept: text/plain", "-H", "Accept:", server.url("/")});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  EXPECT_NE(raw.find("\r\nX-Same: second\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("first"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Accept"), std::string::npos) << raw;
}

TEST(TarvoPost, StatusIncludeFailAndOutput) {
  HttpServer server;
  const std::string output = TarvoTest::TemporaryFile("old content");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  } cases[] = {
      {"200", {server.url("/")}, 0, "ok"},
      {"500 is an answer", {server.url("/status/500")}, 0, "status 500"},
      {"include",
       {"-i", server.url("/status/201")},
       0,
       "HTTP 201\n\nstatus 201"},
      {"include, no body",
       {"--include", server.url("/empty")},
       0,
       "HTTP 204\n\n"},
      {"redirect not followed",
       {"-i", server.url("/redirect")},
       0,
       "HTTP 302\n\nmoved"},
      {"fail below 400", {"-f", server.url("/status/399")}, 0, "status 399"},
      {"fail on 400", {"--fail", server.url("/status/400")}, 22, ""},
      {"fail on 503", {"-f", "-i", server.url("/status/503")}, 22, ""},
      {"binary body", {server.url("/nul")}, 0, HttpServer::NulBody()},
      {"output file", {"-o", output, server.url("/nul")}, 0, ""},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPost(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    EXPECT_TRUE(result.out == c.out) << c.name << ": " << result.out;
  }
  EXPECT_TRUE(TarvoTest::ReadFile(output) == HttpServer::NulBody());
}

TEST(TarvoPost, LibraryFailuresExitOneWithTheLibrarysMessage) {
  TarvoTest::ClosedPort closed;
  // libcurl reads the certificate files once the TCP connection stands.
  TarvoTest::SilentListener listener;
  const std::string closedUrl =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"refused connection",
       {closedUrl},
       TransferFailureMessage(curl_easy_strerror(CURLE_COULDNT_CONNECT))},
      {"no http in the URL",
       {"ftp://127.0.0.1/file"},
       "not http protocal find in the url!\n"},
      {"empty URL", {""}, "post error, url is empty!\n"},
      {"line break in a header",
       {"-H", "X-A: 1\r\nX-B: 2", closedUrl},
       "post error, header field is invalid!\n"},
      // By name: where Tarvo refuses TLS to an address, that comes first.
      {"missing certificate files",
       {"--cert", "/nonexistent.pem", "--key", "/nonexistent.key",
        "https://localhost:" + std::to_string(listener.port()) + "/"},
       TransferFailureMessage(
           curl_easy_strerror(TarvoTest::ExpectedOfTls().missingCertificate))},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPost(c.args);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
  }
}

TEST(TarvoPost, VerboseTraceGoesToStandardError) {
  HttpServer server;
  const ProcessResult quiet = TarvoPost({server.url("/quiet")});
  EXPECT_EQ(quiet.err, "");
  const ProcessResult traced = TarvoPost({"-v", server.url("/traced")});
  EXPECT_EQ(traced.exitCode, 0);
  EXPECT_EQ(traced.out, "ok");
  EXPECT_NE(traced.err.find("> POST /traced HTTP/1.1"), std::string::npos)
      << traced.err;
}

}  // namespace

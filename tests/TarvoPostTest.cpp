// SPDX-License-Identifier: MIT
// tarvo-post, run as the real binary against loopback servers.
#include <Tarvo/Version.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/HttpServer.h"
#include "support/MisbehavingServer.h"
#include "support/Process.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"
#include "support/ReadFile.h"
#include "support/Sanitizers.h"
#include "support/TemporaryFile.h"
#include "support/TestPki.h"
#include "support/TlsLibrary.h"

namespace {

using TarvoTest::HttpServer;
using TarvoTest::ProcessResult;
using TarvoTest::RawServer;
using TarvoTest::TestPki;
using TarvoTest::TlsSettings;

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

// What tarvo-post writes when the answer cannot be written, errno telling why.
std::string CannotWrite(const std::string& where, int error) {
  return "tarvo-post: (23) cannot write " + where + ": " +
         std::strerror(error) + "\n";
}

TEST(TarvoPost, FailedWriteOfTheAnswerExitsTwentyThreeAsCurlDoes) {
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
       CannotWrite("/dev/full", ENOSPC)},
      {"-o a directory",
       "",
       {"-o", "/", server.url("/")},
       CannotWrite("/", EISDIR)},
      {"standard output a full device",
       ">/dev/full",
       {server.url("/")},
       CannotWrite("standard output", ENOSPC)},
      {"-w to a full device, the answer to a file",
       ">/dev/full",
       {"-w", "%{http_code}", "-o", "/dev/null", server.url("/")},
       CannotWrite("standard output", ENOSPC)},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPostInShell("exec", c.redirect, c.args);
    EXPECT_EQ(result.exitCode, static_cast<int>(CURLE_WRITE_ERROR)) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// Run with SIGPIPE at its default disposition (the test server ignores it
// in this process, and children would inherit that).
constexpr char kDefaultSigpipe[] = "exec env --default-signal=PIPE";

TEST(TarvoPost, ReaderThatGoesAwayIsAFailedWriteNotASilentDeath) {
  HttpServer server;
  // head reads 10 bytes of the 3 MB and exits while tarvo-post is still
  // writing into the pipe.
  const ProcessResult result = TarvoTest::RunProcess(
      {"/bin/bash", "-c",
       std::string(kDefaultSigpipe) +
           " bash -c '\"$0\" \"$@\" | head -c 10 >/dev/null; "
           "exit ${PIPESTATUS[0]}' \"$0\" \"$@\"",
       TARVO_POST_PATH, server.url("/big/3000000")});
  EXPECT_EQ(result.exitCode, static_cast<int>(CURLE_WRITE_ERROR)) << result.err;
  EXPECT_EQ(result.err, CannotWrite("standard output", EPIPE));
}

TEST(TarvoPost, ClosedStandardStreamsAreNeverTakenByFilesOrSockets) {
  // A stream closed when tarvo-post starts must not become the number of
  // libcurl's socket or any file: a closed standard output fails the write
  // as curl's does, a closed input reads as empty, a closed standard error
  // takes the trace nowhere.
  const struct {
    const char* name;
    std::string redirect;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
    std::string body;  // what the server received
  } cases[] = {
      {"standard input", "<&-", {"-d", "@-"}, 0, "answer", "", ""},
      {"standard output",
       ">&-",
       {"-d", "x"},
       23,
       "",
       CannotWrite("standard output", EBADF),
       "x"},
      {"standard input and output",
       "<&- >&-",
       {"-d", "x"},
       23,
       "",
       CannotWrite("standard output", EBADF),
       "x"},
      {"standard error, with the trace",
       "2>&-",
       {"-v", "-d", "x"},
       0,
       "answer",
       "",
       "x"},
      {"all three, with the trace",
       "<&- >&- 2>&-",
       {"-v", "-d", "x"},
       23,
       "",
       "",
       "x"},
  };
  for (const auto& c : cases) {
    RawServer server(RawServer::AnswerOk("answer"));
    std::vector<std::string> args = c.args;
    args.push_back(server.url("/"));
    const ProcessResult result =
        TarvoPostInShell(kDefaultSigpipe, c.redirect, args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    ASSERT_GE(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(BodyOf(server.requests()[0]), c.body) << c.name;
  }
}

TEST(TarvoPost, HelpShowsUsageAndVersionNamesTheLibrariesItRunsOn) {
  const ProcessResult help = TarvoPost({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: tarvo-post [options] URL\n", 0), 0u);
  EXPECT_EQ(TarvoPost({"-h"}).out, help.out);
  const ProcessResult version = TarvoPost({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The libcurl and TLS library it runs on, as libcurl reports them here.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(curl->ssl_version, nullptr);
  EXPECT_EQ(version.out,
            std::string("tarvo-post " TARVO_PROJECT_VERSION
                        " Tarvo/" TARVO_PROJECT_VERSION " libcurl/") +
                curl->version + " " + curl->ssl_version + "\n");
}

TEST(TarvoPost, HelpAndVersionWinOverADataFileThatCannotBeRead) {
  const std::string missing = "@/nonexistent/tarvo-data";
  const ProcessResult help = TarvoPost({"--help"});
  const ProcessResult version = TarvoPost({"--version"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help", "-d", missing, "http://127.0.0.1:1/"},
           {"-d", missing, "-h", "http://127.0.0.1:1/"},
           {"-d", missing, "-d", "@/dev/zero", "--help"}}) {
    const ProcessResult result = TarvoPost(args);
    EXPECT_EQ(result.exitCode, 0) << args[0] << " " << result.err;
    EXPECT_EQ(result.out, help.out) << args[0];
  }
  const ProcessResult late = TarvoPost({"-d", missing, "--version"});
  EXPECT_EQ(late.exitCode, 0) << late.err;
  EXPECT_EQ(late.out, version.out);
}

TEST(Version, HeaderCarriesTheProjectsVersion) {
  EXPECT_STREQ(TARVO_VERSION, TARVO_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(TARVO_VERSION_MAJOR) + "." +
                std::to_string(TARVO_VERSION_MINOR) + "." +
                std::to_string(TARVO_VERSION_PATCH),
            TARVO_VERSION);
#if !(TARVO_VERSION_MAJOR >= 1)
  ADD_FAILURE() << "TARVO_VERSION_MAJOR is no number for the preprocessor";
#endif
}

TEST(TarvoPost, QuietSwitchesAndWriteOutWorkAsInCurl) {
  HttpServer server;
  TarvoTest::ClosedPort closed;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  } cases[] = {
      {"-s", {"-s", server.url("/")}, 0, "ok"},
      {"-S", {"-S", server.url("/")}, 0, "ok"},
      {"--silent --show-error",
       {"--silent", "--show-error", server.url("/")},
       0,
       "ok"},
      {"-sS", {"-sS", server.url("/")}, 0, "ok"},
      {"-sSf on 404", {"-sSf", server.url("/status/404")}, 22, ""},
      {"-w after the body",
       {"-w", "%{http_code}", server.url("/status/201")},
       0,
       "status 201201"},
      {"-w escapes and text",
       {"-w", "\\n[%{response_code}]%%\\t\\n", server.url("/empty")},
       0,
       "\n[204]%\t\n"},
      {"--write-out= with -o",
       {"--write-out=%{http_code}", "-o", "/dev/null", server.url("/")},
       0,
       "200"},
      {"-w with --fail on 503",
       {"-f", "-w", "%{http_code}", server.url("/status/503")},
       22,
       "503"},
      {"-w when no answer came",
       {"-w", "%{http_code}",
        "http://127.0.0.1:" + std::to_string(closed.port()) + "/"},
       static_cast<int>(CURLE_COULDNT_CONNECT),
       "000"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPost(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    EXPECT_TRUE(result.out == c.out) << c.name << ": " << result.out;
  }
  const size_t answered = server.receivedCount();

  for (const std::string format :
       {"%{time_total}", "%{http_code", "%{}", "a %{url_effective} b"}) {
    const ProcessResult result = TarvoPost({"-w", format, server.url("/")});
    EXPECT_EQ(result.exitCode, 2) << format;
    EXPECT_TRUE(result.out.empty()) << format;
    EXPECT_NE(result.err.find("-w knows %{http_code}"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(server.receivedCount(), answered);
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

TEST(TarvoPost, DataFileDescriptorsAreClosedOnceRead) {
  // 40 files against 32 descriptors: each must be closed before the next is
  // opened.
  const std::string dataFile = TarvoTest::TemporaryFile("part");
  std::vector<std::string> args;
  std::string body;
  for (int i = 0; i < 40; ++i) {
    args.insert(args.end(), {"-d", "@" + dataFile});
    body += i == 0 ? "part" : "&part";
  }
  RawServer server(RawServer::AnswerOk("answer"));
  args.push_back(server.url("/"));
  const ProcessResult result =
      TarvoPostInShell("ulimit -n 32 && exec", "", args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "answer");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(BodyOf(server.requests()[0]), body);
}

TEST(TarvoPost, DataThatDoesNotFitInMemoryIsAOneLineFailure) {
  if (TARVO_TEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  }
  RawServer server(RawServer::AnswerOk("answer"));
  // Under a 256 MiB address-space limit /dev/zero, which never ends, does
  // not fit; standard input from it neither.
  const struct {
    const char* name;
    std::string redirect;
    std::string data;
    std::string err;
  } cases[] = {
      {"@/dev/zero", "", "@/dev/zero",
       "tarvo-post: data file /dev/zero does not fit in memory\n"},
      {"@- from /dev/zero", "</dev/zero", "@-",
       "tarvo-post: standard input does not fit in memory\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult result =
        TarvoPostInShell("ulimit -v 262144 && exec", c.redirect,
                         {"-d", c.data, server.url("/")});
    EXPECT_TRUE(result.finished) << c.name;
    EXPECT_EQ(result.exitCode, 2) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(TarvoPost, DataFileIsHeldOnce) {
  if (TARVO_TEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizers' own memory would hide what is measured";
  }
  // 65 MiB, posted to a refused port: the file is read whole before the
  // post fails, and the peak is what holding it takes. Read into a string
  // that grows by doubling, the last step from 64 MiB to 128 MiB holds both
  // (about 140 MB at the peak); reserved for the file's size, once (about
  // 80 MB). At 128 MiB exactly the two would not differ.
  constexpr long kFileKiB = 65L * 1024;
  const std::string dataFile =
      TarvoTest::TemporaryFile(std::string(kFileKiB * 1024, 'x'));
  TarvoTest::ClosedPort closed;
  const ProcessResult result =
      TarvoPost({"-d", "@" + dataFile,
                 "http://127.0.0.1:" + std::to_string(closed.port()) + "/"});
  std::remove(dataFile.c_str());
  EXPECT_EQ(result.exitCode, static_cast<int>(CURLE_COULDNT_CONNECT))
      << result.err;
  EXPECT_GT(result.maxResidentKiB, kFileKiB);
  EXPECT_LT(result.maxResidentKiB, kFileKiB + kFileKiB / 2);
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

TEST(TarvoPost, AnswerIsWrittenAsAskedAndFailExits22From400) {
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

// What tarvo-post writes for a failure the library reports with this text.
std::string PrefixedFailure(const std::string& libcurlText) {
  return "tarvo-post: post failed because do curl_easy_perform() failed:" +
         libcurlText + "\n";
}

TEST(TarvoPost, PreconditionFailuresExitOneWithThePrefixedBareText) {
  TarvoTest::ClosedPort closed;
  const std::string closedUrl =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no http in the URL",
       {"ftp://127.0.0.1/file"},
       "tarvo-post: not http protocal find in the url!\n"},
      {"empty URL", {""}, "tarvo-post: post error, url is empty!\n"},
      {"line break in a header",
       {"-H", "X-A: 1\r\nX-B: 2", closedUrl},
       "tarvo-post: post error, header field is invalid!\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPost(c.args);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
  }
}

// libcurl's own outcome for a POST to url with Tarvo's limits, from the
// libcurl loaded here, the one tarvo-post runs on.
CURLcode RawLibcurlOutcome(const std::string& url, const std::string& cert = "",
                           const std::string& key = "") {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (!cert.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLKEY, key.c_str());
  }
  curl_easy_setopt(
      handle, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode outcome = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return outcome;
}

// A raw server that reads the request and closes without a byte of answer.
RawServer::Behaviour NoAnswer() {
  return [](int fd, RawServer& server) { server.readRequest(fd); };
}

// A raw server that answers a TLS ClientHello in plain HTTP.
RawServer::Behaviour PlainAnswerToTls() {
  return [](int fd, RawServer&) {
    char hello[512];
    if (recv(fd, hello, sizeof hello, 0) <= 0) return;
    RawServer::SendAll(fd, TarvoTest::Answer(400, ""));
  };
}

TEST(TarvoPost, FailedTransfersExitWithLibcurlsCodeAsCurlDoes) {
  const TestPki& pki = TestPki::Get();
  TarvoTest::ClosedPort closed;
  TarvoTest::SilentListener silent;
  RawServer noAnswer(NoAnswer());
  RawServer plain(PlainAnswerToTls());
  // Its certificate's CA is not in the system trust store, which is what
  // tarvo-post verifies against.
  HttpServer untrusted(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  RawServer misbehaving(TarvoTest::Misbehaving());
  const std::string closedUrl =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const std::string silentUrl =
      "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // By name: where Tarvo refuses TLS to an address, that would come first.
  const std::string tlsToPlain =
      "https://localhost:" + std::to_string(plain.port()) + "/";
  const struct {
    const char* name;
    std::string url;
    CURLcode code;  // curl's exit status for it
  } cases[] = {
      {"refused connection", closedUrl, CURLE_COULDNT_CONNECT},
      {"no answer within the limit", silentUrl, CURLE_OPERATION_TIMEDOUT},
      {"connection closed without an answer", noAnswer.url("/"),
       CURLE_GOT_NOTHING},
      {"TLS handshake with a plain HTTP server", tlsToPlain,
       CURLE_SSL_CONNECT_ERROR},
      {"server certificate not trusted", untrusted.url("/"),
       TarvoTest::ExpectedOfTls().untrustedCa},
      {"connection reset instead of an answer", misbehaving.url("/reset"),
       CURLE_RECV_ERROR},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RawLibcurlOutcome(c.url), c.code) << c.name;
    const ProcessResult result = TarvoPost({"-d", "x", c.url});
    EXPECT_EQ(result.exitCode, static_cast<int>(c.code))
        << c.name << ": " << result.err;
    EXPECT_EQ(result.err, PrefixedFailure(curl_easy_strerror(c.code)))
        << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
  }
}

TEST(TarvoPost, UnusableClientCertificateExitsWithLibcurlsCodeForIt) {
  // libcurl reads the certificate files once the TCP connection stands; what
  // it calls a missing file differs between TLS libraries and libcurl
  // versions (support/TlsLibrary.cpp), so the expected code is the one this
  // libcurl gives.
  TarvoTest::SilentListener listener;
  // By name: where Tarvo refuses TLS to an address, that would come first.
  const std::string url =
      "https://localhost:" + std::to_string(listener.port()) + "/";
  const CURLcode expected =
      RawLibcurlOutcome(url, "/nonexistent.pem", "/nonexistent.key");
  ASSERT_NE(expected, CURLE_OK);
  ASSERT_NE(expected, CURLE_OPERATION_TIMEDOUT);
  const ProcessResult result = TarvoPost(
      {"--cert", "/nonexistent.pem", "--key", "/nonexistent.key", url});
  EXPECT_EQ(result.exitCode, static_cast<int>(expected)) << result.err;
  EXPECT_EQ(result.err, PrefixedFailure(curl_easy_strerror(expected)));
}

TEST(TarvoPost, UnreadableCaFileExitsSeventySeven) {
  // The system trust store hidden under an empty folder, in a private mount
  // namespace of tarvo-post's own.
  const TestPki& pki = TestPki::Get();
  HttpServer server(TlsSettings{pki.serverCert(), pki.serverKey(), ""});
  const ProcessResult result = TarvoPostInShell(
      "exec unshare --mount sh -c 'mount -t tmpfs tmpfs /etc/ssl/certs && "
      "exec \"$0\" \"$@\"'",
      "", {server.url("/")});
  if (result.exitCode != static_cast<int>(CURLE_SSL_CACERT_BADFILE) &&
      (result.err.find("unshare") != std::string::npos ||
       result.err.find("mount") != std::string::npos)) {
    GTEST_SKIP() << "no private mount namespace here: " << result.err;
  }
  EXPECT_EQ(result.exitCode, static_cast<int>(CURLE_SSL_CACERT_BADFILE))
      << result.err;
  EXPECT_EQ(result.err,
            PrefixedFailure(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)));
  EXPECT_EQ(server.receivedCount(), 0u);
}

TEST(TarvoPost, UnresolvableHostExitsSix) {
  // In a network namespace of its own there is no interface but a loopback
  // that is down: the lookup fails there, and nothing leaves the machine.
  const ProcessResult result = TarvoPostInShell("exec unshare --net", "",
                                                {"http://tarvo-test.invalid/"});
  if (result.exitCode != static_cast<int>(CURLE_COULDNT_RESOLVE_HOST) &&
      result.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no network namespace here: " << result.err;
  }
  EXPECT_EQ(result.exitCode, static_cast<int>(CURLE_COULDNT_RESOLVE_HOST))
      << result.err;
  EXPECT_EQ(result.err,
            PrefixedFailure(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)));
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

// SPDX-License-Identifier: MIT
// tarvo-post, run as the real binary against loopback servers.
#include <Tarvo/Request.h>
#include <Tarvo/Version.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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
#include "support/TlsBackend.h"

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

// What tarvo-post writes for a transfer that failed with `code`, as curl
// writes it: the code, then libcurl's text for it.
std::string FailureLine(CURLcode code) {
  return "tarvo-post: (" + std::to_string(static_cast<int>(code)) + ") " +
         curl_easy_strerror(code) + "\n";
}

TEST(TarvoPost, UsageErrorsExitTwoWithAOneLineHint) {
  const std::string missing = "/nonexistent/tarvo-data";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"unknown flag", {"--bogus", "http://127.0.0.1:1/"}},
      {"unknown short flag", {"-Z", "http://127.0.0.1:1/"}},
      {"unknown short flag among switches", {"-sZ", "http://127.0.0.1:1/"}},
      {"attached value flag at the end", {"http://127.0.0.1:1/", "-sd"}},
      {"flag without its value", {"http://127.0.0.1:1/", "-H"}},
      {"value given to a switch", {"--fail=yes", "http://127.0.0.1:1/"}},
      {"header without a colon", {"-H", "NoColon", "http://127.0.0.1:1/"}},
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
    if (server.requests().empty()) {
      ADD_FAILURE() << c.name << ": nothing was sent";
      continue;
    }
    EXPECT_EQ(BodyOf(server.requests()[0]), c.body) << c.name;
  }
}

TEST(TarvoPost, HelpShowsUsageAndVersionNamesTheLibrariesItRunsOn) {
  const ProcessResult help = TarvoPost({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: tarvo-post [options] URL\n", 0), 0u);
  EXPECT_EQ(TarvoPost({"-h"}).out, help.out);
  EXPECT_EQ(TarvoPost({"-V"}).out, TarvoPost({"--version"}).out);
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

// A tarvo-post built with the headers of another version (tests/CMakeLists.txt
// makes one as 0.9.0) names the Tarvo it runs on and, beside it, the one it
// was built with.
TEST(TarvoPost, VersionNamesTheTarvoItRunsOnAndTheOneItWasBuiltWith) {
  const ProcessResult version =
      TarvoTest::RunProcess({TARVO_POST_BUILT_AS_0_9_0_PATH, "--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(curl->ssl_version, nullptr);
  EXPECT_EQ(version.out,
            std::string("tarvo-post 0.9.0 Tarvo/" TARVO_PROJECT_VERSION
                        " (built with 0.9.0) libcurl/") +
                curl->version + " " + curl->ssl_version + "\n");
}

// The library answers with the project's version. This suite is built with
// the same headers, so they agree here; the tool built as 0.9.0 above shows
// that the answer is the library's.
TEST(Version, LibraryReportsItsOwnVersion) {
  EXPECT_STREQ(Tarvo::Request::Version(), TARVO_PROJECT_VERSION);
}

// The numeric parts are what a host compares with the preprocessor, and
// they must spell the version text.
TEST(Version, NumericPartsSpellTheVersionText) {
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
  const std::string closedUrl =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const std::string refused = FailureLine(CURLE_COULDNT_CONNECT);
  const std::string said404 =
      "tarvo-post: (22) " +
      std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) + ": 404\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  } cases[] = {
      {"-s", {"-s", server.url("/")}, 0, "ok", ""},
      {"-S", {"-S", server.url("/")}, 0, "ok", ""},
      {"-s on a refused connection", {"-s", closedUrl}, 7, "", ""},
      {"-S on a refused connection", {"-S", closedUrl}, 7, "", refused},
      {"-sS on a refused connection", {"-sS", closedUrl}, 7, "", refused},
      {"--silent --show-error on a refused connection",
       {"--silent", "--show-error", closedUrl},
       7,
       "",
       refused},
      {"-s on a bare-text failure",
       {"-s", "-H", "X-A: \x01", server.url("/")},
       1,
       "",
       ""},
      {"-sf on 404", {"-sf", server.url("/status/404")}, 22, "", ""},
      {"-sSf on 404", {"-sSf", server.url("/status/404")}, 22, "", said404},
      {"-s keeps usage errors",
       {"-s", "-Z", server.url("/")},
       2,
       "",
       "tarvo-post: unknown option -Z (try 'tarvo-post --help')\n"},
      {"-w after the body",
       {"-w", "%{http_code}", server.url("/status/201")},
       0,
       "status 201201",
       ""},
      {"-w escapes and text",
       {"-w", "\\n[%{response_code}]%%\\t\\n", server.url("/empty")},
       0,
       "\n[204]%\t\n",
       ""},
      {"--write-out= with -o",
       {"--write-out=%{http_code}", "-o", "/dev/null", server.url("/")},
       0,
       "200",
       ""},
      {"-w with --fail on 503",
       {"-sf", "-w", "%{http_code}", server.url("/status/503")},
       22,
       "503",
       ""},
      {"-w when no answer came",
       {"-s", "-w", "%{http_code}", closedUrl},
       static_cast<int>(CURLE_COULDNT_CONNECT),
       "000",
       ""},
  };
  for (const auto& c : cases) {
    const ProcessResult result = TarvoPost(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    EXPECT_TRUE(result.out == c.out) << c.name << ": " << result.out;
    EXPECT_EQ(result.err, c.err) << c.name;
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
      {"--data-binary @file keeps every byte",
       {"--data-binary", "@" + dataFile},
       "",
       binary},
      {"--data-binary @- reads standard input",
       {"--data-binary", "@-"},
       binary,
       binary},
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

// -H lines split at the first colon, one blank after it dropped from the
// value; a later line of a name replaces the earlier; "Name:" removes
// libcurl's own header of that name.
TEST(TarvoPost, HeaderLinesBecomeTheFieldsCurlWouldSend) {
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::string> sent;
    std::vector<std::string> absent;
    const char* option = "-H";
  } cases[] = {
      {"one blank after the colon", {"X-Plain: value"}, {"X-Plain: value"}, {}},
      {"no blank after the colon", {"X-Tight:tight"}, {"X-Tight: tight"}, {}},
      {"the long option", {"X-Long: long"}, {"X-Long: long"}, {}, "--header"},
      {"the value's own blanks kept",
       {"X-Two:  two blanks"},
       {"X-Two:  two blanks"},
       {}},
      {"colons in the value",
       {"X-Url: http://a:b/c"},
       {"X-Url: http://a:b/c"},
       {}},
      {"an empty value removes libcurl's own", {"Accept:"}, {}, {"Accept"}},
      {"the later of one name",
       {"X-Same: first", "X-Same: second"},
       {"X-Same: second"},
       {"first"}},
      {"a removal after a value",
       {"Accept: text/plain", "Accept:"},
       {},
       {"Accept"}},
  };
  for (const auto& c : cases) {
    RawServer server(RawServer::AnswerOk("ok"));
    std::vector<std::string> args;
    for (const std::string& header : c.headers) {
      args.push_back(c.option);
      args.push_back(header);
    }
    args.push_back(server.url("/"));
    const ProcessResult result = TarvoPost(args);
    EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.err;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    const std::string raw = server.requests()[0];
    for (const std::string& line : c.sent) {
      EXPECT_NE(raw.find("\r\n" + line + "\r\n"), std::string::npos)
          << c.name << ": " << raw;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(raw.find(text), std::string::npos) << c.name << ": " << raw;
    }
  }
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
       "HTTP/1.1 201\r\n\r\nstatus 201"},
      {"include, no body",
       {"--include", server.url("/empty")},
       0,
       "HTTP/1.1 204\r\n\r\n"},
      {"redirect not followed",
       {"-i", server.url("/redirect")},
       0,
       "HTTP/1.1 302\r\n\r\nmoved"},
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

// curl, the command-line tool, where it is installed: the oracle for what
// the same command line does for a curl user.
std::string CurlPath() {
  return access("/usr/bin/curl", X_OK) == 0 ? "/usr/bin/curl" : "";
}

// Whether curl is installed and runs on the libcurl version and TLS library
// loaded in this process, so that its exit statuses are this libcurl's.
bool CurlRunsOnThisLibcurl() {
  if (CurlPath().empty()) return false;
  const curl_version_info_data* here = curl_version_info(CURLVERSION_NOW);
  const std::string libraries = std::string("libcurl/") + here->version + " " +
                                (here->ssl_version ? here->ssl_version : "");
  const ProcessResult version = TarvoTest::RunProcess({CurlPath(), "-V"});
  return version.out.substr(0, version.out.find('\n')).find(libraries) !=
         std::string::npos;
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
  // curl, where it runs on the libcurl and TLS library loaded here, exits
  // alike, given the same limit.
  const bool curlAlike = CurlRunsOnThisLibcurl();
  for (const auto& c : cases) {
    ASSERT_EQ(RawLibcurlOutcome(c.url), c.code) << c.name;
    if (curlAlike) {
      const ProcessResult curl =
          TarvoTest::RunProcess({CurlPath(), "-q", "--noproxy", "*", "-s", "-m",
                                 "3", "-d", "x", c.url});
      EXPECT_EQ(curl.exitCode, static_cast<int>(c.code)) << c.name << " (curl)";
    }
    const ProcessResult result = TarvoPost({"-d", "x", c.url});
    EXPECT_EQ(result.exitCode, static_cast<int>(c.code))
        << c.name << ": " << result.err;
    EXPECT_EQ(result.err, FailureLine(c.code)) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
  }
}

TEST(TarvoPost, UnusableClientCertificateExitsWithLibcurlsCodeForIt) {
  // libcurl reads the certificate files once the TCP connection stands; what
  // it calls a missing file differs between TLS libraries and libcurl
  // versions (support/TlsBackend.cpp), so the expected code is the one this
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
  EXPECT_EQ(result.err, FailureLine(expected));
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
  EXPECT_EQ(result.err, FailureLine(CURLE_SSL_CACERT_BADFILE));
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
  EXPECT_EQ(result.err, FailureLine(CURLE_COULDNT_RESOLVE_HOST));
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

// A raw server that answers every request on a connection with `status` and
// the body "answer".
RawServer::Behaviour AnswerWith(int status) {
  return [status](int fd, RawServer& server) {
    while (!server.readRequest(fd).empty()) {
      if (!RawServer::SendAll(fd, TarvoTest::Answer(status, "answer"))) return;
    }
  };
}

// Runs `tool` with `args` through the shell, after `prefix` (an exec line
// that ends by running "$0" "$@"), with `input` on standard input. In each
// argument "{URL}" becomes `url` and "{HOST}" becomes `host`.
ProcessResult RunTool(const std::string& tool, const std::string& prefix,
                      std::vector<std::string> args, const std::string& url,
                      const std::string& host, const std::string& input) {
  for (std::string& arg : args) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{URL}", url},
          {"{HOST}", host}}) {
      for (size_t at = arg.find(from); at != std::string::npos;
           at = arg.find(from)) {
        arg.replace(at, from.size(), to);
      }
    }
  }
  args.insert(args.begin(), {"/bin/sh", "-c", prefix + " \"$0\" \"$@\"", tool});
  return TarvoTest::RunProcess(args, input);
}

// How curl's run of a case is held against the case.
enum class Curl {
  kSame,        // the same exit status, request, output and output file
  kSameStatus,  // the same exit status and request; its output is its own
  kDiffers,     // tarvo-post differs on purpose (refuses, or cannot do it)
};

TEST(TarvoPost, CurlCommandLinesWorkOrFailWithAClearWord) {
  const TestPki& pki = TestPki::Get();
  const std::string lines = TarvoTest::TemporaryFile("line1\r\nline2\nline3");
  const std::string nul = TarvoTest::TemporaryFile(std::string("\0 ~", 3));
  const std::string headerFile =
      TarvoTest::TemporaryFile("X-From-File: 1\r\n\nX-Second: two\n");
  const std::string combined =
      TarvoTest::TemporaryFile(TarvoTest::ReadFile(pki.clientCert("alice")) +
                               TarvoTest::ReadFile(pki.clientKey("alice")));
  const std::string output = TarvoTest::TemporaryFile("");
  // Where a server of the test CA is to be trusted: the system bundle
  // replaced by that CA, in a private mount namespace, for either tool.
  const std::string trustingTestCa =
      "exec unshare --mount sh -c 'mount --bind " + pki.caCert() +
      " /etc/ssl/certs/ca-certificates.crt && exec \"$0\" \"$@\"'";
  const struct {
    const char* name;
    std::vector<std::string> args;  // the URL is "{URL}" unless given
    std::string input;
    std::string body;  // what the server received ("" also when nothing)
    std::vector<std::string> sentLines;  // header lines among those sent
    std::string out;
    std::string err;  // tarvo-post's, where it says what is wrong
    int exitCode;
    Curl curl;
    int status = 200;
    bool tls = false;       // a mutual-TLS server, trusted as above
    std::string file = "";  // what -o wrote, where it is the output file
  } cases[] = {
      // The body.
      {"-d @file strips CR and LF",
       {"-d", "@" + lines},
       "",
       "line1line2line3",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-d @- strips the line feed",
       {"-d", "@-"},
       "stdin-data\n",
       "stdin-data",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-d TEXT keeps them",
       {"-d", "a\r\nb"},
       "",
       "a\r\nb",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-binary @file keeps them",
       {"--data-binary", "@" + lines},
       "",
       "line1\r\nline2\nline3",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-raw: @ is a letter",
       {"--data-raw", "@" + lines},
       "",
       "@" + lines,
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-urlencode CONTENT",
       {"--data-urlencode", "a b&c"},
       "",
       "a+b%26c",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-urlencode =CONTENT",
       {"--data-urlencode", "=x@y z"},
       "",
       "x%40y+z",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-urlencode NAME=CONTENT",
       {"--data-urlencode", "q=1+1 ~._-"},
       "",
       "q=1%2B1+~._-",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-urlencode NAME@FILE",
       {"--data-urlencode", "f@" + lines},
       "",
       "f=line1%0D%0Aline2%0Aline3",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-urlencode @FILE with a NUL byte",
       {"--data-urlencode", "@" + nul},
       "",
       "%00+~",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"--data-urlencode @- beside -d",
       {"-d", "a=1", "--data-urlencode", "@-"},
       "x y",
       "a=1&x+y",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      // Values attached to short options, and switches before them.
      {"-d@file",
       {"-d@" + lines},
       "",
       "line1line2line3",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-dx", {"-dx"}, "", "x", {}, "answer", "", 0, Curl::kSame},
      {"-HX: y",
       {"-HX-Attached: y"},
       "",
       "",
       {"X-Attached: y"},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-ofile",
       {"-o" + output, "-dx"},
       "",
       "x",
       {},
       "",
       "",
       0,
       Curl::kSame,
       200,
       false,
       "answer"},
      {"-sSd@-", {"-sSd@-"}, "in", "in", {}, "answer", "", 0, Curl::kSame},
      {"-XPOST", {"-XPOST", "-dx"}, "", "x", {}, "answer", "", 0, Curl::kSame},
      // Header syntax.
      {"-H @file adds each line",
       {"-H", "@" + headerFile},
       "",
       "",
       {"X-From-File: 1", "X-Second: two"},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-H 'Name;' is refused",
       {"-H", "X-Empty;"},
       "",
       "",
       {},
       "",
       "tarvo-post: -H 'X-Empty;': a header with an empty value cannot be "
       "sent (an empty value removes libcurl's own header) (try 'tarvo-post "
       "--help')\n",
       2,
       Curl::kDiffers},
      {"-H 'Host:' is refused",
       {"-H", "Host:"},
       "",
       "",
       {},
       "",
       "tarvo-post: -H 'Host:': Host cannot be removed: Tarvo always sends "
       "it, and refuses an empty one (try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers},
      // Methods, agents, credentials, limits.
      {"-X POST",
       {"-X", "POST", "-dx"},
       "",
       "x",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-X GET is refused",
       {"-X", "GET"},
       "",
       "",
       {},
       "",
       "tarvo-post: -X GET: tarvo-post sends POST only (try 'tarvo-post "
       "--help')\n",
       2,
       Curl::kDiffers},
      {"-A",
       {"-A", "agent/1.0"},
       "",
       "",
       {"User-Agent: agent/1.0"},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-H User-Agent wins over -A",
       {"-H", "user-agent: from-h", "-A", "from-a"},
       "",
       "",
       {"user-agent: from-h"},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-u",
       {"-u", "user:pa:ss"},
       "",
       "",
       {"Authorization: Basic dXNlcjpwYTpzcw=="},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-u without a password is refused",
       {"-u", "user"},
       "",
       "",
       {},
       "",
       "tarvo-post: -u user: give USER:PASSWORD (tarvo-post asks for none) "
       "(try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers},
      {"-m 3 and more is kept",
       {"-m", "10", "--max-time", "3"},
       "",
       "",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"-m below 3 is refused",
       {"-m", "2.5"},
       "",
       "",
       {},
       "",
       "tarvo-post: -m 2.5: the limit is fixed at 3 seconds, a shorter one "
       "cannot be kept (try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers},
      {"-m not a number",
       {"-m", "soon"},
       "",
       "",
       {},
       "",
       "tarvo-post: -m soon: not a number of seconds (try 'tarvo-post "
       "--help')\n",
       2,
       Curl::kSameStatus},
      {"-k is refused",
       {"-k"},
       "",
       "",
       {},
       "",
       "tarvo-post: -k is refused: the server's certificate is always "
       "verified (try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers},
      {"-L is refused",
       {"--location"},
       "",
       "",
       {},
       "",
       "tarvo-post: --location is refused: redirects are not followed, a 3xx "
       "is an answer like any other (try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers},
      // Failing on a status.
      {"--fail-with-body writes the body",
       {"--fail-with-body"},
       "",
       "",
       {},
       "answer",
       "tarvo-post: (22) " +
           std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) +
           ": 404\n",
       22,
       Curl::kSame,
       404},
      {"-f writes none",
       {"-f"},
       "",
       "",
       {},
       "",
       "tarvo-post: (22) " +
           std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) +
           ": 404\n",
       22,
       Curl::kSame,
       404},
      {"-sf says nothing", {"-sf"}, "", "", {}, "", "", 22, Curl::kSame, 404},
      {"--fail with --fail-with-body",
       {"-f", "--fail-with-body"},
       "",
       "",
       {},
       "",
       "tarvo-post: --fail and --fail-with-body go one at a time (try "
       "'tarvo-post --help')\n",
       2,
       Curl::kSameStatus,
       404},
      // URLs.
      {"upper-case scheme",
       {"-dx", "HTTP://{HOST}/path"},
       "",
       "x",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"no scheme is http",
       {"-dx", "{HOST}/path"},
       "",
       "x",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      {"no scheme, http in the path",
       {"-dx", "{HOST}/http"},
       "",
       "x",
       {},
       "answer",
       "",
       0,
       Curl::kSame},
      // What is written.
      {"-i writes the status line",
       {"-i"},
       "",
       "",
       {},
       "HTTP/1.1 200\r\n\r\nanswer",
       "",
       0,
       Curl::kSameStatus},
      {"-w %{http_code}",
       {"-w", "%{http_code}\\n"},
       "",
       "",
       {},
       "answer200\n",
       "",
       0,
       Curl::kSame},
      {"-w another variable is refused",
       {"-w", "%{time_total}"},
       "",
       "",
       {},
       "",
       "tarvo-post: -w knows %{http_code} and %{response_code}, not "
       "%{time_total} (try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers},
      // Client certificates.
      {"--cert with its key inside",
       {"-dx", "--cert", combined},
       "",
       "",
       {},
       "answer",
       "",
       0,
       Curl::kSame,
       200,
       true},
      {"--cert and --key",
       {"-dx", "--cert", pki.clientCert("alice"), "--key",
        pki.clientKey("alice")},
       "",
       "",
       {},
       "answer",
       "",
       0,
       Curl::kSame,
       200,
       true},
      {"--cert FILE:PASSWORD is refused",
       {"--cert", combined + ":secret"},
       "",
       "",
       {},
       "",
       "tarvo-post: --cert " + combined +
           " with a pass phrase: none is taken (the key must be unencrypted; "
           "a colon in the file name is \\:) (try 'tarvo-post --help')\n",
       2,
       Curl::kDiffers,
       200,
       true},
      {"--key without --cert is refused",
       {"--key", pki.clientKey("alice")},
       "",
       "",
       {},
       "",
       "tarvo-post: --key needs --cert, the certificate it belongs to (try "
       "'tarvo-post --help')\n",
       2,
       Curl::kDiffers,
       200,
       true},
  };
  const std::string curl = CurlPath();
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    const bool urlGiven =
        std::any_of(args.begin(), args.end(), [](const std::string& arg) {
          return arg.find("{HOST}") != std::string::npos;
        });
    if (!urlGiven) args.push_back("{URL}");
    for (const bool asCurl : {false, true}) {
      if (asCurl && (curl.empty() || c.curl == Curl::kDiffers)) continue;
      const std::string who = std::string(c.name) + (asCurl ? " (curl)" : "");
      std::vector<std::string> line = args;
      ASSERT_EQ(truncate(output.c_str(), 0), 0);  // what the last run wrote
      // curl without its configuration file, and never through a proxy.
      if (asCurl) line.insert(line.begin(), {"-q", "--noproxy", "*"});
      std::unique_ptr<RawServer> server;
      std::unique_ptr<HttpServer> tlsServer;
      ProcessResult result;
      std::string received;
      if (c.tls) {
        // The server needs alice's certificate and names her in its answer.
        tlsServer = std::make_unique<HttpServer>(
            TlsSettings{pki.serverCert(), pki.serverKey(), pki.caCert()});
        result = RunTool(asCurl ? curl : TARVO_POST_PATH, trustingTestCa, line,
                         tlsServer->urlByName("/whoami"), "", c.input);
        if (result.err.find("unshare") != std::string::npos ||
            result.err.find("mount") != std::string::npos) {
          GTEST_SKIP() << "no private mount namespace here: " << result.err;
        }
        if (c.exitCode == 0) {
          EXPECT_EQ(result.out, "alice") << who << ": " << result.err;
        } else {
          EXPECT_EQ(tlsServer->receivedCount(), 0u) << who;
        }
      } else {
        server = std::make_unique<RawServer>(AnswerWith(c.status));
        result = RunTool(
            asCurl ? curl : TARVO_POST_PATH, "exec", line, server->url("/path"),
            "127.0.0.1:" + std::to_string(server->port()), c.input);
        const std::vector<std::string> requests = server->requests();
        if (c.exitCode == 2) {
          EXPECT_EQ(requests.size(), 0u) << who;
        } else if (requests.size() != 1) {
          ADD_FAILURE() << who << ": " << requests.size() << " requests";
        } else {
          received = requests[0];
          // (curl sends a GET when it has no data to send.)
          if (!asCurl) {
            EXPECT_EQ(received.rfind("POST /", 0), 0u)
                << who << ": " << received;
          }
          EXPECT_TRUE(BodyOf(received) == c.body)
              << who << ": " << BodyOf(received);
          for (const std::string& sent : c.sentLines) {
            EXPECT_NE(received.find("\r\n" + sent + "\r\n"), std::string::npos)
                << who << ": " << sent << " in " << received;
          }
        }
        if (asCurl ? c.curl == Curl::kSame : true) {
          EXPECT_TRUE(result.out == c.out) << who << ": " << result.out;
        }
      }
      EXPECT_EQ(result.exitCode, c.exitCode) << who << ": " << result.err;
      if (!asCurl) {
        EXPECT_EQ(result.err, c.err) << who;
      } else if (c.exitCode != 0 && c.err.empty()) {
        EXPECT_EQ(result.err, "") << who << " is not silent";
      }
      if (!c.file.empty()) {
        EXPECT_EQ(TarvoTest::ReadFile(output), c.file) << who;
      }
    }
  }
}

}  // namespace

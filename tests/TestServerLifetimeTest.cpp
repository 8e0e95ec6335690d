// SPDX-License-Identifier: MIT
// The test support's nginx ends with the test process that started it,
// however that process ends, so that a crashed test leaves no server behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/NginxServer.h"
#include "support/Process.h"
#include "support/RawServer.h"

namespace {

// The child's half: starts an nginx, prints its master's pid and its port,
// and ends the way TARVO_NGINX_PROBE_END names, without destroying it.
TEST(TestServerLifetime, DISABLED_NginxProbe) {
  const char* end = std::getenv("TARVO_NGINX_PROBE_END");
  if (end == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  TarvoTest::NginxSettings settings;
  settings.tls = false;
  TarvoTest::NginxServer server(settings);
  std::printf("pid: %d|port: %d|\n", static_cast<int>(server.pid()),
              server.port());
  std::fflush(stdout);
  if (std::strcmp(end, "abort") == 0) std::abort();
  if (std::strcmp(end, "kill") == 0) raise(SIGKILL);
  if (std::strcmp(end, "exit") == 0) _exit(0);
}

// Whether the process runs: a zombie that nobody reaped has ended.
bool Runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] != 'Z' && line[close + 2] != 'X';
}

TEST(TestServerLifetime, NginxEndsWithATestProcessThatDiesWithoutCleanup) {
  const struct {
    const char* end;
    int exitCode;  // -1: killed by a signal
  } cases[] = {{"abort", -1}, {"kill", -1}, {"exit", 0}};
  for (const auto& c : cases) {
    const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
        "TestServerLifetime.DISABLED_NginxProbe",
        {std::string("TARVO_NGINX_PROBE_END=") + c.end},
        std::chrono::seconds(30));
    ASSERT_TRUE(child.finished) << c.end;
    EXPECT_EQ(child.exitCode, c.exitCode) << c.end << child.out << child.err;
    const int pid = std::atoi(TarvoTest::ProbeField(child.out, "pid").c_str());
    const int port =
        std::atoi(TarvoTest::ProbeField(child.out, "port").c_str());
    ASSERT_GT(pid, 0) << c.end << child.out << child.err;
    // nginx stops its worker before it exits; give it up to 10 s.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((Runs(pid) || TarvoTest::AcceptsConnections(port)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(Runs(pid)) << c.end << ": nginx " << pid << " still runs";
    EXPECT_FALSE(TarvoTest::AcceptsConnections(port))
        << c.end << ": port " << port << " still open";
    if (Runs(pid)) kill(pid, SIGTERM);
  }
}

// How a probe's report is read back: whole field names only.
TEST(ProbeField, ReadsTheValueOfTheFieldNamedExactly) {
  const struct {
    const char* name;
    std::string out;
    std::string field;
    std::string value;
  } cases[] = {
      {"first field", "pid: 12|port: 80|\n", "pid", "12"},
      {"later field", "pid: 12|port: 80|\n", "port", "80"},
      {"after gtest's lines", "[ RUN      ] X.Y\nsize: 7|\n", "size", "7"},
      {"empty value", "outcome: |size: 0|", "outcome", ""},
      {"value with blanks", "outcome: answered 200|", "outcome",
       "answered 200"},
      {"a longer name ending in it comes first", "address growth: 9|growth: 3|",
       "growth", "3"},
      {"only a longer name", "address growth: 9|", "growth", ""},
      {"absent", "pid: 12|", "port", ""},
      {"unterminated", "pid: 12", "pid", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarvoTest::ProbeField(c.out, c.field), c.value) << c.name;
  }
}

}  // namespace

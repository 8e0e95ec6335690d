// SPDX-License-Identifier: MIT
// Long runs and many threads: nothing leaks, nothing grows, every answer is
// the right one.
#include <Tarvo/Request.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpServer.h"
#include "support/MisbehavingServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/RawServer.h"
#include "support/Sanitizers.h"
#include "support/TestPki.h"
#include "support/TransportStandIns.h"

namespace {

using TarvoTest::HttpServer;

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream itself
}

// Resident and virtual size of this process, in bytes.
long StatmField(int field) {
  std::ifstream statm("/proc/self/statm");
  long values[2] = {0, 0};
  statm >> values[0] >> values[1];
  return values[field] * sysconf(_SC_PAGESIZE);
}
long VirtualBytes() { return StatmField(0); }
long ResidentBytes() { return StatmField(1); }

// Bytes handed out by malloc and not yet freed, all threads' arenas together.
long HeapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// TARVO_SOAK_POSTS overrides the count (the valgrind run takes a short one);
// sanitized builds run fewer posts, since each costs many times more there.
int SoakPosts() {
  if (const char* count = std::getenv("TARVO_SOAK_POSTS")) {
    return std::atoi(count);
  }
  return TARVO_TEST_SANITIZED ? 2000 : 10000;
}

TEST(Endurance, SoakOnOneRequestLeavesNothingBehind) {
  HttpServer server;
  server.stopRecording();
  const int posts = SoakPosts();
  const int warmUp = posts / 10;
  const int descriptorsBefore = OpenDescriptors();
  long residentAfterWarmUp = 0;
  long heapAfterWarmUp = 0;
  int answered = 0;
  {
    Tarvo::Request request;
    for (int i = 0; i < posts; ++i) {
      Tarvo::Response response = request.post(
          server.url("/"), "soak " + std::to_string(i), {{"X-Post", "1"}});
      if (response.httpCode() == 200 && response.getContent() == "ok") {
        ++answered;
      }
      if (i + 1 == warmUp) {
        residentAfterWarmUp = ResidentBytes();
        heapAfterWarmUp = HeapBytesInUse();
      }
    }
    const long growth = ResidentBytes() - residentAfterWarmUp;
    const long heapGrowth = HeapBytesInUse() - heapAfterWarmUp;
    // A leak of 512 bytes per post would pass 2 MiB over the 9,000 posts
    // after warm-up; what the allocator keeps for the server's threads stays
    // well below it. Under the sanitizers the shadow and quarantine grow by
    // design, so only leak checking (at exit) applies there.
    if (!TARVO_TEST_SANITIZED && std::getenv("TARVO_SOAK_POSTS") == nullptr) {
      EXPECT_LT(growth, 2L << 20) << "resident memory grew by " << growth;
      // The heap in use, counted by the allocator, is far finer: the one
      // header line of each post, leaked, is a list node and a copy of the
      // line (two blocks of at least 16 bytes each); 16 bytes per post after
      // warm-up is the bound.
      EXPECT_LT(heapGrowth, 16L * (posts - warmUp))
          << "heap in use grew by " << heapGrowth;
    }
    std::printf(
        "soak: %d posts, growth after warm-up: resident %ld bytes, heap in use "
        "%ld bytes\n",
        posts, growth, heapGrowth);
  }
  EXPECT_EQ(answered, posts);
  // The server closes its end of the connection once the client has; wait
  // for it, with a bound.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (OpenDescriptors() != descriptorsBefore &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

TEST(Endurance, SixteenThreadsWithTheirOwnRequestsGetOnlyTheirOwnAnswers) {
  const TarvoTest::TestPki& pki = TarvoTest::TestPki::Get();
  TarvoTest::TrustCaFile trusted(pki.caCert());
  HttpServer plain;
  HttpServer mutual(
      TarvoTest::TlsSettings{pki.serverCert(), pki.serverKey(), pki.caCert()});
  plain.stopRecording();
  mutual.stopRecording();
  constexpr int kThreads = 16;
  constexpr int kHttpsThreads = 4;
  constexpr int kPostsEach = 500;
  std::atomic<int> correct{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool https = t < kHttpsThreads;
      const std::string who = t % 2 == 0 ? "alice" : "bob";
      Tarvo::Request request;
      if (https) {
        request.setClientCertificate(pki.clientCert(who), pki.clientKey(who));
      }
      const std::string url =
          https ? mutual.url("/echo/" + who) : plain.url("/echo/plain");
      for (int i = 0; i < kPostsEach; ++i) {
        const std::string body =
            "thread " + std::to_string(t) + " post " + std::to_string(i);
        const TarvoTest::PostOutcome outcome = TarvoTest::Post(
            request, url, body, {{"X-Thread", std::to_string(t)}});
        const std::string& echo = outcome.body;
        if (outcome.answered() && outcome.code == 200 &&
            echo.find("\nX-Thread: " + std::to_string(t) + "\n") !=
                std::string::npos &&
            echo.size() > body.size() &&
            echo.compare(echo.size() - body.size() - 1, body.size(), body) ==
                0) {
          ++correct;
        } else {
          errors[t] = TarvoTest::Describe(outcome);
          break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(correct, kThreads * kPostsEach);
}

// The child's half of the case below: posts, under a low address-space limit,
// to the URL in TARVO_MEMORY_PROBE_URL, whose answer is far larger than the
// limit.
TEST(Endurance, DISABLED_MemoryProbe) {
  const char* url = std::getenv("TARVO_MEMORY_PROBE_URL");
  if (url == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  Tarvo::Request request;
  // One reading for both limits: the size may differ between two readings,
  // and a soft limit above the hard one is refused.
  const auto bytes = static_cast<rlim_t>(VirtualBytes() + (256L << 20));
  const rlimit limit{bytes, bytes};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0) << std::strerror(errno);
  EXPECT_EQ(TarvoTest::Post(request, url, ""),
            TarvoTest::TransferFailure(CURLE_WRITE_ERROR));
}

TEST(Endurance, AnswerLargerThanMemoryEndsAsATransferFailure) {
  if (TARVO_TEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
  }
  TarvoTest::RawServer server(TarvoTest::Misbehaving());
  const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
      "Endurance.DISABLED_MemoryProbe",
      {"TARVO_MEMORY_PROBE_URL=" + server.url("/chunked/1073741824")},
      std::chrono::seconds(30));
  EXPECT_TRUE(child.finished);
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos)
      << child.out;
}

}  // namespace

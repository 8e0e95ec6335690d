// SPDX-License-Identifier: MIT
// Large answers: the peak resident memory a post adds, measured in a fresh
// child process, for answers that announce their length and for those that
// do not.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/MisbehavingServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"
#include "support/Sanitizers.h"

namespace {

// The largest answer body a post takes.
constexpr long kLargestAnswer = 256L << 20;

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS", "VmSize").
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// The child's half: posts to TARVO_PEAK_PROBE_URL, under an address-space
// limit of TARVO_PEAK_PROBE_HEADROOM_MIB above its size when that is set,
// and prints the outcome and how far the peak resident size and the peak
// address-space size rose above those before the post.
TEST(LargeAnswer, DISABLED_PeakProbe) {
  const char* url = std::getenv("TARVO_PEAK_PROBE_URL");
  if (url == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  Tarvo::Request request;
  if (const char* headroom = std::getenv("TARVO_PEAK_PROBE_HEADROOM_MIB")) {
    const rlim_t bytes =
        static_cast<rlim_t>(StatusKib("VmSize") + 1024L * std::atol(headroom)) *
        1024;
    const rlimit limit{bytes, bytes};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  }
  // Writing 5 sets the peak back to the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKib("VmRSS");
  const long sizeBefore = StatusKib("VmSize");
  TarvoTest::PostOutcome outcome = TarvoTest::Post(request, url, "");
  const long growth = StatusKib("VmHWM") - before;
  const long addressGrowth = StatusKib("VmPeak") - sizeBefore;
  const size_t size = outcome.body.size();
  // The body itself stays in the child: the pattern stands for it.
  if (outcome.answered() && outcome.body == TarvoTest::PatternBytes(size)) {
    outcome.body = "the pattern";
  }
  std::printf("outcome: %s|size: %zu|growth: %ld|address growth: %ld|\n",
              TarvoTest::Describe(outcome).c_str(), size, growth,
              addressGrowth);
}

TEST(LargeAnswer, PeakMemoryFollowsTheBytesReceivedNotTheLengthAnnounced) {
  if (TARVO_TEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizers keep shadow memory beside every byte";
  }
  TarvoTest::RawServer server(TarvoTest::Misbehaving());
  constexpr long k64Mib = 64L << 20;
  constexpr long k65Mib = 65L << 20;
  const std::string partial =
      Describe(TarvoTest::TransferFailure(CURLE_PARTIAL_FILE));
  const std::string pattern = Describe(TarvoTest::Answered(200, "the pattern"));
  const std::string tooLarge =
      Describe(TarvoTest::TransferFailure(CURLE_FILESIZE_EXCEEDED));
  const struct {
    const char* name;
    std::string path;
    const char* headroomMib;  // null: no address-space limit
    std::string outcome;      // as Describe tells it
    long size;
    long mostGrowthKib;             // 0: not bounded
    long mostAddressGrowthKib = 0;  // 0: not bounded
  } cases[] = {
      // Reserved once for the announced length: no copy while it grows.
      {"64 MiB, length announced", "/sized/" + std::to_string(k64Mib), nullptr,
       pattern, k64Mib, k64Mib * 12 / 10 / 1024},
      // Just past a doubling of the string's capacity, where growing would
      // hold the old 64 MiB and the new 128 MiB at once.
      {"65 MiB, length announced", "/sized/" + std::to_string(k65Mib), nullptr,
       pattern, k65Mib, k65Mib * 12 / 10 / 1024},
      // A header block that ends in a bare LF ends it all the same.
      {"65 MiB, length announced, lines ended by LF alone",
       "/sized-lf/" + std::to_string(k65Mib), nullptr, pattern, k65Mib,
       k65Mib * 12 / 10 / 1024},
      // Reserving claims address space only, so promising much costs nothing
      // resident.
      {"200 MiB announced, 64 KiB sent", "/announce/209715200", nullptr,
       partial, 0, 8L << 10},
      // An announcement past the largest answer fails at once, claiming
      // nothing.
      {"4 GiB announced, 64 KiB sent", "/announce/4294967296", nullptr,
       tooLarge, 0, 8L << 10, 8L << 10},
      {"one byte more than the largest answer announced",
       "/announce/" + std::to_string(kLargestAnswer + 1), nullptr, tooLarge, 0,
       8L << 10, 8L << 10},
      // The reservation fails and the body grows as the bytes come instead.
      {"200 MiB announced, no room to reserve it", "/announce/209715200", "96",
       partial, 0, 8L << 10},
      // Nothing announced: grown as the bytes come.
      {"64 MiB, chunked", "/chunked/" + std::to_string(k64Mib), nullptr,
       pattern, k64Mib, 0},
      // An answer that never ends fails as it passes the largest answer,
      // with the string at most doubled on the way to it: the bound and the
      // half before it are held once, for the last copy.
      {"no length, no end", "/endless", nullptr, tooLarge, 0,
       kLargestAnswer / 1024 * 16 / 10},
  };
  for (const auto& c : cases) {
    std::vector<std::string> environment = {"TARVO_PEAK_PROBE_URL=" +
                                            server.url(c.path)};
    if (c.headroomMib != nullptr) {
      environment.push_back(std::string("TARVO_PEAK_PROBE_HEADROOM_MIB=") +
                            c.headroomMib);
    }
    const TarvoTest::ProcessResult child =
        TarvoTest::RunTestInChild("LargeAnswer.DISABLED_PeakProbe", environment,
                                  std::chrono::seconds(30));
    ASSERT_EQ(child.exitCode, 0) << c.name << child.out << child.err;
    EXPECT_EQ(TarvoTest::ProbeField(child.out, "outcome"), c.outcome) << c.name;
    EXPECT_EQ(TarvoTest::ProbeField(child.out, "size"), std::to_string(c.size))
        << c.name;
    const long growth =
        std::atol(TarvoTest::ProbeField(child.out, "growth").c_str());
    EXPECT_GT(growth, c.size / 1024) << c.name;
    if (c.mostAddressGrowthKib != 0) {
      EXPECT_LE(
          std::atol(TarvoTest::ProbeField(child.out, "address growth").c_str()),
          c.mostAddressGrowthKib)
          << c.name << "\n"
          << child.out;
    }
    if (c.mostGrowthKib != 0) {
      EXPECT_LE(growth, c.mostGrowthKib) << c.name << "\n" << child.out;
    }
  }
}

// Only the final answer's length counts: the string a caller keeps holds
// no room that an interim 1xx answer asked for.
TEST(LargeAnswer, InterimAnswerReservesNothing) {
  TarvoTest::RawServer server(TarvoTest::Misbehaving());
  Tarvo::Request request;
  const TarvoTest::PostOutcome outcome =
      TarvoTest::Post(request, server.url("/interim-announcing"), "");
  EXPECT_EQ(outcome, TarvoTest::Answered(200, "final"));
  EXPECT_LT(outcome.body.capacity(), size_t{1} << 20);
}

}  // namespace

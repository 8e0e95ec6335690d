// SPDX-License-Identifier: MIT
// A name server that never answers and a connect that never completes: the
// post ends as libcurl's timeout, at its 3-second limit (a lookup under
// libcurl before 7.87, which waits for its resolver thread, at about 10 s).
#include <Tarvo/Request.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/TemporaryFile.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The ids of this process's threads.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    closedir(tasks);
  }
  return ids;
}

// How many of `ids` are still threads of this process.
int StillRunning(const std::set<std::string>& ids) {
  int count = 0;
  for (const auto& id : ThreadIds()) count += ids.count(id) != 0 ? 1 : 0;
  return count;
}

// A socket bound to 127.0.0.1:53 of this network namespace, kept open and
// never read: queries to it go unanswered, not refused.
bool HoldNameServerPort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(53);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
    return false;
  }
  return type != SOCK_STREAM || listen(fd, 8) == 0;
}

bool BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool up =
      fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
      (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  close(fd);
  return up;
}

// Makes this process's resolver a name server on loopback that takes
// queries and never answers: a private mount namespace (nothing propagates
// back to the machine) with a resolv.conf of its own bound over the
// system's, and a private network namespace, so that port 53 of its
// loopback belongs to this process alone. Needs root; "" or what failed.
std::string UseNameServerThatNeverAnswers() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare failed";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making the mounts private failed";
  }
  // glibc's own defaults, spelled out: 5 s per attempt, 2 attempts.
  const std::string conf = TarvoTest::TemporaryFile(
      "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr)) {
    return "binding resolv.conf failed";
  }
  if (!BringLoopbackUp()) return "bringing loopback up failed";
  if (!HoldNameServerPort(SOCK_DGRAM) || !HoldNameServerPort(SOCK_STREAM)) {
    return "binding port 53 failed";
  }
  return "";
}

// The child's half of the case below: posts to a name that only the hung
// name server could resolve and prints how long the post and the Request's
// destruction took, the outcome, how many threads the post left behind, and
// how many of those remain once the resolver gave up (waited for up to 20 s).
TEST(HungNetwork, DISABLED_HungLookupProbe) {
  if (std::getenv("TARVO_HUNG_LOOKUP_PROBE") == nullptr) {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  const std::string failed = UseNameServerThatNeverAnswers();
  ASSERT_EQ(failed, "");
  // ThreadSanitizer starts a helper thread of its own with the first thread
  // a process makes; one made and joined first starts it before the post.
  std::thread([] {}).join();
  const std::set<std::string> before = ThreadIds();
  auto request = std::make_unique<Tarvo::Request>();
  const auto start = Clock::now();
  const std::string outcome = TarvoTest::Describe(
      TarvoTest::Post(*request, "http://tarvo-hung.test:8080/"));
  const double postSeconds = SecondsSince(start);
  const auto destroyed = Clock::now();
  request.reset();
  const double destroySeconds = SecondsSince(destroyed);
  std::set<std::string> left;
  for (const auto& id : ThreadIds()) {
    if (before.count(id) == 0) left.insert(id);
  }
  const auto waited = Clock::now();
  while (StillRunning(left) > 0 && SecondsSince(waited) < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf(
      "post: %.3f|destroy: %.3f|outcome: %s|threads left: %zu|still running: "
      "%d|after: %.3f|\n",
      postSeconds, destroySeconds, outcome.c_str(), left.size(),
      StillRunning(left), SecondsSince(start));
}

TEST(HungNetwork, NameServerThatNeverAnswersEndsThePostAtTheLimit) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount and network namespace";
  }
  // libcurl before 7.87 has no CURLOPT_QUICK_EXIT and waits for its resolver
  // thread, which glibc keeps 5 s x 2 attempts.
  struct Expectation {
    unsigned since;  // LIBCURL_VERSION_NUM from which this holds
    double leastSeconds;
    double mostSeconds;
  };
  const Expectation table[] = {
      {0x000000, 9.0, 15.0},
      {0x075700, 2.9, 6.0},
  };
  const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
  Expectation expected = table[0];
  for (const auto& row : table) {
    if (version >= row.since) expected = row;
  }
  const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
      "HungNetwork.DISABLED_HungLookupProbe", {"TARVO_HUNG_LOOKUP_PROBE=1"},
      std::chrono::seconds(60));
  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_EQ(
      TarvoTest::ProbeField(child.out, "outcome"),
      TarvoTest::Describe(TarvoTest::TransferFailure(CURLE_OPERATION_TIMEDOUT)))
      << child.out;
  // The whole of it, the Request's destruction included, is what the host
  // waits for.
  const double seconds =
      std::atof(TarvoTest::ProbeField(child.out, "post").c_str()) +
      std::atof(TarvoTest::ProbeField(child.out, "destroy").c_str());
  EXPECT_GE(seconds, expected.leastSeconds) << child.out;
  EXPECT_LT(seconds, expected.mostSeconds) << child.out;
  // The lookup's thread, left to itself, ends when the resolver gives up.
  EXPECT_EQ(TarvoTest::ProbeField(child.out, "still running"), "0")
      << child.out;
}

// A loopback listener whose accept queue is full and never drained: the
// kernel drops every further SYN, so a connect to it never completes.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(listener_, 0) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 holds one connection; this one fills it.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      ADD_FAILURE() << "filler: " << std::strerror(errno);
    }
  }
  ~FullBacklogListener() {
    close(filler_);
    close(listener_);
  }
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST(HungNetwork, ConnectThatNeverCompletesFailsAtTheConnectLimit) {
  FullBacklogListener listener;
  Tarvo::Request request;
  const TarvoTest::PostOutcome outcome =
      TarvoTest::Post(request, listener.url());
  EXPECT_EQ(outcome, TarvoTest::TransferFailure(CURLE_OPERATION_TIMEDOUT));
  const double seconds = std::chrono::duration<double>(outcome.took).count();
  // The connect gets its 3 seconds, not less, and not much more.
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 4.5);
}

}  // namespace

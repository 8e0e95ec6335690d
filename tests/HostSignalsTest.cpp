// SPDX-License-Identifier: MIT
// SIGPIPE stays the host's: a peer that goes away mid-request never ends the
// process, and Tarvo never changes the disposition or takes the host's own
// pending signal. Each case posts from a child process that starts with
// SIGPIPE at its default disposition (the test servers ignore it in this
// one).
#include <Tarvo/Request.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/RawHttp.h"
#include "support/RawServer.h"
#include "support/RawTls.h"
#include "support/TrustsTestCa.h"

namespace {

using TarvoTest::Answered;
using TarvoTest::Describe;
using TarvoTest::HttpServer;
using TarvoTest::PostOutcome;
using TarvoTest::RawServer;
using TarvoTest::TlsSession;
using TarvoTest::TransferFailure;

// Posts in each child run: enough that a kill that comes on some posts only
// shows.
constexpr int kPosts = 20;
// A body that is still being sent when the server stops reading.
constexpr size_t kBodySize = 64 * 1024;
const char kOutcomeLine[] = "outcome: ";

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

sigset_t SigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool SigpipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// The start of every child: SIGPIPE at its default disposition and not
// blocked, as in a host that never touched it (exec keeps an ignored
// disposition and the mask of the test process that started the child).
void DefaultSigpipe() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &defaults, nullptr), 0);
  const sigset_t pipe = SigpipeOnly();
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr), 0);
}

PostOutcome PostBody(Tarvo::Request& request, const std::string& url) {
  return TarvoTest::Post(request, url, TarvoTest::PatternBytes(kBodySize));
}

// The child's half of the survival case: kPosts posts of kBodySize bytes to
// TARVO_SIGNALS_URL, each on a new Request, one "outcome: " line each.
TEST(HostSignalsChild, DISABLED_PostingChild) {
  if (*Env("TARVO_SIGNALS_URL") == '\0') {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  ASSERT_NO_FATAL_FAILURE(DefaultSigpipe());
  TarvoTest::TrustCaFile trusted(Env("TARVO_SIGNALS_CA"));
  for (int i = 0; i < kPosts; ++i) {
    Tarvo::Request request;
    std::cout << kOutcomeLine
              << Describe(PostBody(request, Env("TARVO_SIGNALS_URL")))
              << std::endl;
  }
}

// The child's half of the pending-signal case. A SIGPIPE that the host has
// blocked and that is pending before a post is still pending after it; one
// that a post's own writes raised is not left behind. Neither changes the
// host's mask.
TEST(HostSignalsChild, DISABLED_PendingChild) {
  if (*Env("TARVO_SIGNALS_URL") == '\0') {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  ASSERT_NO_FATAL_FAILURE(DefaultSigpipe());
  TarvoTest::TrustCaFile trusted(Env("TARVO_SIGNALS_CA"));
  const sigset_t pipe = SigpipeOnly();
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, nullptr), 0);

  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(SigpipePending());
  for (int i = 0; i < kPosts / 2; ++i) {
    Tarvo::Request request;
    PostBody(request, Env("TARVO_SIGNALS_URL"));
    EXPECT_TRUE(SigpipePending()) << "the host's SIGPIPE was taken, post " << i;
    EXPECT_TRUE(SigpipeBlocked()) << "post " << i;
  }
  // The host takes its own: exactly one, as it raised it.
  const timespec now{0, 0};
  EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
  EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), -1);

  for (int i = 0; i < kPosts / 2; ++i) {
    Tarvo::Request request;
    std::cout << kOutcomeLine
              << Describe(PostBody(request, Env("TARVO_SIGNALS_URL")))
              << std::endl;
    EXPECT_FALSE(SigpipePending()) << "a post left its SIGPIPE, post " << i;
    EXPECT_TRUE(SigpipeBlocked()) << "post " << i;
  }
}

// The child's half of the idle-reset case: rounds of a Request whose
// kept-alive connection the server resets while it is idle, posted on again
// (a new connection, reset in turn) and then destroyed. The gate at
// TARVO_SIGNALS_GATE has the server reset the Nth connection, and answers
// once it has.
TEST(HostSignalsChild, DISABLED_IdleResetChild) {
  if (*Env("TARVO_SIGNALS_URL") == '\0') {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  ASSERT_NO_FATAL_FAILURE(DefaultSigpipe());
  TarvoTest::TrustCaFile trusted(Env("TARVO_SIGNALS_CA"));
  Tarvo::Request gate;
  int posted = 0;
  for (int round = 0; round < kPosts / 4; ++round) {
    Tarvo::Request request;
    for (int i = 0; i < 2; ++i) {
      std::cout << kOutcomeLine
                << Describe(TarvoTest::Post(request, Env("TARVO_SIGNALS_URL")))
                << std::endl;
      ++posted;
      const std::string reset = "/reset/" + std::to_string(posted);
      ASSERT_EQ(TarvoTest::Post(gate, Env("TARVO_SIGNALS_GATE") + reset),
                Answered(200, "closed"))
          << "round " << round;
    }
  }
}

std::atomic<int> handlerCalls{0};
void HandlerA(int) { ++handlerCalls; }
void HandlerB(int) { ++handlerCalls; }

// Installs `handler` for SIGPIPE; whether it is the one installed after.
bool InstallAndCheck(void (*handler)(int)) {
  struct sigaction mine {};
  mine.sa_handler = handler;
  sigemptyset(&mine.sa_mask);
  struct sigaction now {};
  return sigaction(SIGPIPE, &mine, nullptr) == 0 &&
         sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == handler;
}

// The child's half of the handler case: four threads make a Request, post
// to TARVO_SIGNALS_URL and destroy it, 200 times each or for 2 s, while this
// thread installs one of two handlers of its own in turn and finds it
// installed. (Each post is a new connection, whose port the client side
// holds for a while after it closes: the count keeps a fast machine from
// using up the loopback ports.)
TEST(HostSignalsChild, DISABLED_HandlerChild) {
  if (*Env("TARVO_SIGNALS_URL") == '\0') {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  ASSERT_NO_FATAL_FAILURE(DefaultSigpipe());
  const std::string url = Env("TARVO_SIGNALS_URL");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  constexpr int kThreads = 4;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline;
           ++i) {
        Tarvo::Request request;
        if (TarvoTest::Post(request, url, "x") == Answered(200, "ok")) {
          ++answered;
        } else {
          ++failed;
        }
      }
      ++finished;
    });
  }
  int checks = 0;
  int replaced = 0;
  while (finished < kThreads) {
    ++checks;
    if (!InstallAndCheck(checks % 2 == 0 ? HandlerA : HandlerB)) ++replaced;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(replaced, 0) << "of " << checks << " checks, during " << answered
                         << " posts";
  EXPECT_GT(answered, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(handlerCalls, 0);
}

class HostSignals : public TarvoTest::TrustsTestCa {
 protected:
  // Runs the child `test` against `url`; it must end by itself and pass.
  // Gives the outcomes it printed.
  std::vector<std::string> runChild(const std::string& test,
                                    const std::string& url,
                                    const std::string& name,
                                    const std::string& gate = "") {
    const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
        "HostSignalsChild." + test,
        {"TARVO_SIGNALS_URL=" + url, "TARVO_SIGNALS_CA=" + pki.caCert(),
         "TARVO_SIGNALS_GATE=" + gate},
        std::chrono::seconds(120));
    std::vector<std::string> outcomes;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(kOutcomeLine, 0) == 0) {
        outcomes.push_back(line.substr(std::strlen(kOutcomeLine)));
      }
    }
    EXPECT_TRUE(child.finished) << name;
    EXPECT_EQ(child.termSignal, 0)
        << name << ": the child was killed by " << strsignal(child.termSignal)
        << " after " << outcomes.size() << " posts";
    EXPECT_TRUE(child.exitCode == 0 &&
                child.out.find("[  PASSED  ] 1 test") != std::string::npos)
        << name << "\n"
        << child.out << child.err;
    return outcomes;
  }

  // Every outcome is one of `allowed`.
  static void ExpectOutcomesAmong(const std::vector<std::string>& outcomes,
                                  const std::vector<PostOutcome>& allowed,
                                  const std::string& name) {
    std::set<std::string> texts;
    for (const auto& outcome : allowed) texts.insert(Describe(outcome));
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(texts.count(outcome), 1u) << name << ": " << outcome;
    }
  }
};

// Answers 413 with Connection: close as soon as the head is in, and closes
// with the body unread.
TarvoTest::TlsBehaviour RefusesTheBody() {
  return [](TlsSession& session) {
    if (session.readHead().empty()) return;
    session.send(TarvoTest::Answer(413, "too large", {"Connection: close"}));
  };
}

// Closes as soon as the head is in, without an answer.
TarvoTest::TlsBehaviour ClosesAfterTheHead() {
  return [](TlsSession& session) { session.readHead(); };
}

TEST_F(HostSignals, PeerClosingMidRequestNeverEndsTheHost) {
  RawServer refusing(
      TarvoTest::OverTls(pki.serverCert(), pki.serverKey(), RefusesTheBody()));
  RawServer closing(TarvoTest::OverTls(pki.serverCert(), pki.serverKey(),
                                       ClosesAfterTheHead()));
  // Demands a client certificate, and the child has none.
  HttpServer demanding(
      TarvoTest::TlsSettings{pki.serverCert(), pki.serverKey(), pki.caCert()});
  const PostOutcome sendFailed = TransferFailure(CURLE_SEND_ERROR);
  const PostOutcome receiveFailed = TransferFailure(CURLE_RECV_ERROR);
  const struct {
    const char* name;
    std::string url;
    std::vector<PostOutcome> allowed;
  } cases[] = {
      {"413 and close during the body",
       TarvoTest::HttpsUrl(refusing, "/"),
       {Answered(413, "too large"), sendFailed, receiveFailed}},
      {"close after the head",
       TarvoTest::HttpsUrl(closing, "/"),
       {TransferFailure(CURLE_GOT_NOTHING), sendFailed, receiveFailed}},
      {"client certificate refused",
       demanding.urlByName("/"),
       {TransferFailure(CURLE_SSL_CONNECT_ERROR), sendFailed, receiveFailed}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> outcomes =
        runChild("DISABLED_PostingChild", c.url, c.name);
    EXPECT_EQ(outcomes.size(), static_cast<size_t>(kPosts)) << c.name;
    ExpectOutcomesAmong(outcomes, c.allowed, c.name);
  }
  EXPECT_EQ(demanding.receivedCount(), 0u);
}

// Waits up to 5 s for `done`; whether it came.
bool AwaitFor(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A TLS server that answers 200 on a kept-alive connection and resets it
// (SO_LINGER 0) when asked to, and a plain gate whose /reset/N asks for the
// Nth connection's reset and answers 200 "closed" once the server has
// closed N connections (404 if that takes over 5 s).
struct ResettingServer {
  explicit ResettingServer(const TarvoTest::TestPki& pki)
      : tls(TarvoTest::OverTls(pki.serverCert(), pki.serverKey(),
                               [this](TlsSession& session) {
                                 const int number = ++served;
                                 if (session.readHead().empty()) return;
                                 session.send(TarvoTest::Answer(200, "ok"));
                                 AwaitFor([&] { return asked >= number; });
                                 const linger reset{1, 0};
                                 setsockopt(session.fd(), SOL_SOCKET, SO_LINGER,
                                            &reset, sizeof reset);
                               })),
        gate([this](int fd, RawServer& self) {
          for (std::string request;
               !(request = self.readRequest(fd)).empty();) {
            const int number = std::stoi(TarvoTest::PathOf(request).substr(7));
            asked = std::max(asked.load(), number);
            const bool closed =
                AwaitFor([&] { return tls.connectionsClosed() >= number; });
            RawServer::SendAll(fd, closed ? TarvoTest::Answer(200, "closed")
                                          : TarvoTest::Answer(404, ""));
          }
        }) {}

  std::atomic<int> served{0};
  std::atomic<int> asked{0};
  RawServer tls;
  RawServer gate;
};

TEST_F(HostSignals, ConnectionResetWhileIdleNeverEndsTheHost) {
  ResettingServer server(pki);
  const std::vector<std::string> outcomes =
      runChild("DISABLED_IdleResetChild", TarvoTest::HttpsUrl(server.tls, "/"),
               "idle reset", server.gate.url(""));
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(kPosts / 2));
  ExpectOutcomesAmong(outcomes, {Answered(200, "ok")}, "idle reset");
}

TEST_F(HostSignals, HostsPendingSigpipeStaysAndNoneOfTarvosIsLeft) {
  RawServer refusing(
      TarvoTest::OverTls(pki.serverCert(), pki.serverKey(), RefusesTheBody()));
  const std::vector<std::string> outcomes = runChild(
      "DISABLED_PendingChild", TarvoTest::HttpsUrl(refusing, "/"), "pending");
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(kPosts / 2));
  ExpectOutcomesAmong(
      outcomes,
      {Answered(413, "too large"), TransferFailure(CURLE_SEND_ERROR),
       TransferFailure(CURLE_RECV_ERROR)},
      "pending");
}

TEST_F(HostSignals, HostsHandlerStaysWhileRequestsComeAndGo) {
  HttpServer server;
  runChild("DISABLED_HandlerChild", server.url("/"), "handler");
}

}  // namespace

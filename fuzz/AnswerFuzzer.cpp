// SPDX-License-Identifier: MIT
// Whatever a server sends back, a post ends in time as a Response or as the
// documented transfer failure, and the Request serves the next post.
//
// The input is what a loopback server answers to one POST: its first byte
// chooses where the connection closes (right after the answer; after a pause
// of 20 ms; after shutting down its sending side and waiting for the client
// to close; or after the first part of the answer, which is then cut off
// there), the next two bytes where the answer is split into two sends with a
// pause between, and the rest is the answer itself (status line, header
// lines, body, any bytes). The target posts and checks:
//  - the post returns within 4.5 s (its limit is 3 s);
//  - it returns a Response whose body is no longer than the answer (and, for
//    an answer that does not mention chunked, is a run of its bytes), or it
//    throws std::logic_error with exactly "post failed because do
//    curl_easy_perform() failed:" + one of libcurl's error texts + " \n";
//    nothing else is thrown;
//  - ASan and UBSan report nothing (they abort the run when they do);
//  - the same Request then posts to a well-behaved server and gets its 200
//    and body.
#include <Tarvo/Request.h>
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "WireRecorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using TarvoFuzz::Printable;
using TarvoTest::RawServer;

enum class Close { kAtOnce, kAfterPause, kAfterClientCloses, kCutOff };

struct Script {
  std::string answer;
  Close close = Close::kAtOnce;
  size_t split = 0;  // the first send holds this many bytes
};

std::mutex scriptMutex;
Script script;
RawServer* answering = nullptr;
RawServer* wellBehaved = nullptr;
std::set<std::string>* transferFailures = nullptr;

// Reads the request head (and whatever came with it), then plays the
// script.
void Play(int fd, RawServer&) {
  Script now;
  {
    std::lock_guard<std::mutex> lock(scriptMutex);
    now = script;
  }
  std::string request;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos &&
         Clock::now() < deadline) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return;
    if (got > 0) {
      request.append(buffer, static_cast<size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const size_t split = std::min(now.split, now.answer.size());
  RawServer::SendAll(fd, now.answer.data(), split);
  if (now.close == Close::kCutOff) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawServer::SendAll(fd, now.answer.data() + split, now.answer.size() - split);
  if (now.close == Close::kAfterPause) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else if (now.close == Close::kAfterClientCloses) {
    shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) break;
      if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

bool MentionsChunked(const std::string& answer) {
  std::string lower(answer);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find("chunked") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Tarvo::Request::Init();
  // These live as long as the process.
  answering = new RawServer(Play);
  wellBehaved = new RawServer(RawServer::AnswerOk("well-behaved"));
  transferFailures = new std::set<std::string>();
  for (int code = 0; code < CURL_LAST; ++code) {
    transferFailures->insert(
        std::string("post failed because do curl_easy_perform() failed:") +
        curl_easy_strerror(static_cast<CURLcode>(code)) + " \n");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Script next;
  next.close = static_cast<Close>(input.ConsumeIntegral<uint8_t>() % 4);
  next.split = input.ConsumeIntegral<uint16_t>();
  next.answer = input.ConsumeRemainingBytesAsString();
  {
    std::lock_guard<std::mutex> lock(scriptMutex);
    script = next;
  }
  const std::string context = "answer: " + Printable(next.answer);

  Tarvo::Request request;
  const auto start = Clock::now();
  try {
    Tarvo::Response response = request.post(answering->url("/fuzz"), "ask", {});
    const std::string& body = response.getContent();
    FUZZ_CHECK(body.size() <= next.answer.size(),
               "body " + Printable(body) + "\n  " + context);
    FUZZ_CHECK(MentionsChunked(next.answer) ||
                   next.answer.find(body) != std::string::npos,
               "body " + Printable(body) + "\n  " + context);
  } catch (const std::logic_error& e) {
    FUZZ_CHECK(transferFailures->count(e.what()) == 1,
               "logic_error: " + Printable(e.what()) + "\n  " + context);
  }
  // Anything else thrown escapes, and libFuzzer reports it as a crash.
  FUZZ_CHECK(Clock::now() - start < std::chrono::milliseconds(4500), context);

  Tarvo::Response good = request.post(wellBehaved->url("/good"), "again", {});
  FUZZ_CHECK(good.httpCode() == 200 && good.getContent() == "well-behaved",
             "after it: " + std::to_string(good.httpCode()) + " " +
                 Printable(good.getContent()) + "\n  " + context);
  return 0;
}

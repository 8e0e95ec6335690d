// SPDX-License-Identifier: MIT
// The fuzz targets' recorder of the wire and the checks they share.
#pragma once

// The fuzz targets' view of the wire: an in-process loopback server that
// parses each request it receives as a strict HTTP/1.1 server would and
// records it whole, and the checks the targets share.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/RawServer.h"

namespace TarvoFuzz {

// A failed property: the message goes to standard error and the process
// aborts, which libFuzzer reports as a crash and saves the input for.
#define FUZZ_CHECK(condition, message)                                 \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "property failed: %s\n  %s\n  at %s:%d\n",  \
                   #condition, std::string(message).c_str(), __FILE__, \
                   __LINE__);                                          \
      std::abort();                                                    \
    }                                                                  \
  } while (false)

// Bytes made readable for a failure message.
std::string Printable(const std::string& bytes);

bool EqualsIgnoringCase(const std::string& a, const std::string& b);

// One request as it arrived.
struct Received {
  std::string raw;                       // every byte of it, head and body
  std::string requestLine;               // without its CR LF
  std::vector<std::string> headerLines;  // in order, without CR LF
  bool complete = false;  // head and body arrived in the framing announced
  bool chunked = false;
  int contentLengthLines = 0;
  std::string body;   // decoded when chunked
  std::string error;  // why it is not complete, when it is not
};

// Serves every connection with: read a request, record it, answer it with
// 200 and the body "answer N" (N counts the requests recorded since the last
// clear(), from 1), and again, until the peer closes or a request cannot be
// read. Bytes after one request are the start of the next. A request that
// announces "Expect: 100-continue" gets an interim 100 first.
class WireRecorder {
 public:
  WireRecorder();
  std::string url(const std::string& target) const {
    return server_.url(target);
  }
  int port() const { return server_.port(); }
  void clear();
  std::vector<Received> received() const;
  int connectionsAccepted() const { return server_.connectionsAccepted(); }

  static std::string AnswerBody(size_t n) {
    return "answer " + std::to_string(n);
  }

 private:
  void serve(int fd);

  mutable std::mutex mutex_;
  std::vector<Received> received_;
  TarvoTest::RawServer server_;
};

}  // namespace TarvoFuzz

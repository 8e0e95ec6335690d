// SPDX-License-Identifier: MIT
// tarvo-echo-server: the test server as a stand-alone dev tool. It answers a
// POST to /echo... with what it received (request line, header fields, body)
// and the other paths as the tests' server does, on 127.0.0.1, until SIGINT
// or SIGTERM.
//
//   tarvo-echo-server [PORT]     (default: any free port)
//
// The first line on standard output is the server's base URL.
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "support/HttpServer.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the server's threads start, so that they inherit it and
  // only sigwait below sees the signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    TarvoTest::HttpServer server(port);
    std::cout << server.url("") << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& e) {
    std::cerr << "tarvo-echo-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// tarvo-echo-server: the test server as a stand-alone dev tool. It answers a
// POST to /echo... with what it received (request line, header fields, body)
// and the other paths as the tests' server does, on 127.0.0.1, until SIGINT
// or SIGTERM.
//
//   tarvo-echo-server [PORT]     (default: any free port; --help: usage)
//
// The first line on standard output is the server's base URL.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/HttpServer.h"

namespace {

constexpr char kUsage[] =
    "Usage: tarvo-echo-server [PORT]\n"
    "Serves HTTP on 127.0.0.1:PORT (default: any free port) until SIGINT or\n"
    "SIGTERM; the first line on standard output is its base URL. A POST to\n"
    "/echo... is answered with what it received.\n";

// The port argument: a number from 0 to 65535, nothing else; -1 if it is not.
int PortOf(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  const int port = std::stoi(text);
  return port <= 65535 ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 &&
      (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  const int port = argc > 1 ? PortOf(argv[1]) : 0;
  if (argc > 2 || port < 0) {
    std::cerr << kUsage;
    return 2;
  }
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

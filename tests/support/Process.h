// SPDX-License-Identifier: MIT
// The one way the tests start a child process and wait for it to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace TarvoTest {

// How a child is started. Its environment is this process's with
// `environment` ("NAME=value" entries) added. Its standard streams are this
// process's, or the named files (an empty path keeps that stream), or, with
// `terminal`, a new pseudo-terminal that is also its controlling terminal
// (the files are then not used).
struct StartOptions {
  std::vector<std::string> environment;
  std::string inputPath;
  std::string outputPath;
  std::string errorPath;
  bool terminal = false;
  // The kernel sends the child SIGTERM when the thread that started it ends,
  // the test process included, however that ends (a crash, a kill, an exit
  // that runs no destructors). A child whose parent had already ended by
  // then exits at once with 127.
  bool endWithParent = false;
};

// A started child: its pid (-1 when it could not be started) and, on a
// pseudo-terminal, the terminal's master side (-1 otherwise).
struct Child {
  pid_t pid = -1;
  int terminal = -1;
};

// Forks and execs argv[0] (a path: nothing searches PATH) with argv; a child
// whose exec fails exits with 127.
Child StartProcess(const std::vector<std::string>& argv,
                   const StartOptions& options = {});

// How a child process ended and what it wrote.
struct ProcessResult {
  bool finished = false;    // false: killed after the time bound
  int exitCode = -1;        // -1 unless it exited normally
  int termSignal = 0;       // the signal that ended it, 0 when none did
  long maxResidentKiB = 0;  // its peak resident memory (ru_maxrss)
  std::string out;          // standard output, or what its terminal showed
  std::string err;
};

// Waits for the child to end and reaps it; one still running after `bound`
// is killed (SIGKILL). On a pseudo-terminal, `out` is what the child wrote to
// it, and the master side is closed.
ProcessResult WaitProcess(const Child& child, std::chrono::seconds bound);

// Runs argv[0] with the given standard input and `environment` added (as
// StartProcess does), and collects its standard output and standard error
// (as WaitProcess does).
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input = "",
                         std::chrono::seconds bound = std::chrono::seconds(20),
                         const std::vector<std::string>& environment = {});

// Runs this test executable again, as a new process, for the one test named
// by `filter` (which may be a DISABLED_ one), with `environment` added, its
// standard streams in files or, with `terminal`, on a pseudo-terminal.
ProcessResult RunTestInChild(const std::string& filter,
                             const std::vector<std::string>& environment,
                             std::chrono::seconds bound, bool terminal = false);

// A probe (a test run by RunTestInChild) reports on its standard output as
// fields "name: value|", one after another. The value of the field `name`:
// the first whose name is exactly that (not a longer name ending in it), up
// to its "|"; "" when there is none.
std::string ProbeField(const std::string& out, const std::string& name);

// This test executable's own path, for running it again as a child.
std::string SelfPath();

}  // namespace TarvoTest

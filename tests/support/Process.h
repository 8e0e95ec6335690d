// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace TarvoTest {

// How a child process ended and what it wrote.
struct ProcessResult {
  bool finished = false;    // false: killed after the time bound
  int exitCode = -1;        // -1 unless it exited normally
  long maxResidentKiB = 0;  // its peak resident memory (ru_maxrss)
  std::string out;
  std::string err;
};

// Runs argv[0] with the given standard input, this process's environment and
// `environment` ("NAME=value" entries) added, and collects its standard output
// and standard error; a process still running after `bound` is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input = "",
                         std::chrono::seconds bound = std::chrono::seconds(20),
                         const std::vector<std::string>& environment = {});

// Runs this test executable again, as a new process, for the one test named
// by `filter` (which may be a DISABLED_ one), with `environment` added.
ProcessResult RunTestInChild(const std::string& filter,
                             const std::vector<std::string>& environment,
                             std::chrono::seconds bound);

// This test executable's own path, for running it again as a child.
std::string SelfPath();

}  // namespace TarvoTest

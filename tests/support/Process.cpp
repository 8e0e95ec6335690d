// SPDX-License-Identifier: MIT
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Environment.h"
#include "ReadFile.h"
#include "TemporaryFile.h"

namespace TarvoTest {

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input, std::chrono::seconds bound,
                         const std::vector<std::string>& environment) {
  const std::string inPath = TemporaryFile(input);
  const std::string outPath = TemporaryFile("");
  const std::string errPath = TemporaryFile("");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables = EnvironmentWith(environment);

  const pid_t child = fork();
  if (child == 0) {
    dup2(open(inPath.c_str(), O_RDONLY), 0);
    dup2(open(outPath.c_str(), O_WRONLY), 1);
    dup2(open(errPath.c_str(), O_WRONLY), 2);
    execve(args[0], args.data(), variables.data());
    _exit(127);
  }
  ProcessResult result;
  if (child < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    struct rusage usage {};
    if (wait4(child, &status, WNOHANG, &usage) == child) {
      result.finished = true;
      result.maxResidentKiB = usage.ru_maxrss;
      if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

ProcessResult RunTestInChild(const std::string& filter,
                             const std::vector<std::string>& environment,
                             std::chrono::seconds bound) {
  return RunProcess({SelfPath(), "--gtest_filter=" + filter,
                     "--gtest_also_run_disabled_tests"},
                    "", bound, environment);
}

}  // namespace TarvoTest

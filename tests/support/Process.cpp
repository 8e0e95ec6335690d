// SPDX-License-Identifier: MIT
// Starting children with fork and execve, and waiting for them with a bound.
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ReadFile.h"
#include "TemporaryFile.h"

namespace TarvoTest {
namespace {

// This process's environment with `extra` added, null terminated, as execve
// takes it; valid while `extra` lives.
std::vector<char*> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<char*> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    variables.push_back(*variable);
  }
  for (const auto& variable : extra) {
    variables.push_back(const_cast<char*>(variable.c_str()));
  }
  variables.push_back(nullptr);
  return variables;
}

// In the child: opens `path` as standard stream `fd`, unless it is empty.
void Redirect(const std::string& path, int flags, int fd) {
  if (!path.empty()) dup2(open(path.c_str(), flags), fd);
}

// Appends what the terminal has to `out`, waiting up to `waitMs` for it;
// whether anything came.
bool ReadTerminal(int master, int waitMs, std::string& out) {
  pollfd pfd{master, POLLIN, 0};
  if (poll(&pfd, 1, waitMs) <= 0) return false;
  char buffer[256];
  const ssize_t got = read(master, buffer, sizeof buffer);
  if (got <= 0) return false;
  out.append(buffer, static_cast<size_t>(got));
  return true;
}

}  // namespace

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

Child StartProcess(const std::vector<std::string>& argv,
                   const StartOptions& options) {
  // Everything the child uses is made before the fork: after it, in a
  // process with other threads, the child may only call what is
  // async-signal-safe.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables = EnvironmentWith(options.environment);
  const pid_t parent = getpid();

  Child child;
  child.pid = options.terminal
                  ? forkpty(&child.terminal, nullptr, nullptr, nullptr)
                  : fork();
  if (child.pid == 0) {
    // The check after the request covers a parent that ended before it.
    if (options.endWithParent &&
        (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) {
      _exit(127);
    }
    if (!options.terminal) {
      Redirect(options.inputPath, O_RDONLY, 0);
      Redirect(options.outputPath, O_WRONLY, 1);
      Redirect(options.errorPath, O_WRONLY, 2);
    }
    execve(args[0], args.data(), variables.data());
    _exit(127);
  }
  if (child.pid < 0) child = Child{};
  return child;
}

ProcessResult WaitProcess(const Child& child, std::chrono::seconds bound) {
  ProcessResult result;
  if (child.pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    struct rusage usage {};
    if (wait4(child.pid, &status, WNOHANG, &usage) == child.pid) {
      result.finished = true;
      result.maxResidentKiB = usage.ru_maxrss;
      if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    // A child on a terminal is read from while it runs, lest it block on a
    // full one.
    if (child.terminal < 0 || !ReadTerminal(child.terminal, 50, result.out)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (child.terminal >= 0) {
    while (ReadTerminal(child.terminal, 0, result.out)) {
    }
    close(child.terminal);
  }
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input, std::chrono::seconds bound,
                         const std::vector<std::string>& environment) {
  StartOptions options;
  options.environment = environment;
  options.inputPath = TemporaryFile(input);
  options.outputPath = TemporaryFile("");
  options.errorPath = TemporaryFile("");
  ProcessResult result = WaitProcess(StartProcess(argv, options), bound);
  result.out = ReadFile(options.outputPath);
  result.err = ReadFile(options.errorPath);
  return result;
}

ProcessResult RunTestInChild(const std::string& filter,
                             const std::vector<std::string>& environment,
                             std::chrono::seconds bound, bool terminal) {
  const std::vector<std::string> argv = {SelfPath(), "--gtest_filter=" + filter,
                                         "--gtest_also_run_disabled_tests"};
  if (!terminal) return RunProcess(argv, "", bound, environment);
  StartOptions options;
  options.environment = environment;
  options.terminal = true;
  return WaitProcess(StartProcess(argv, options), bound);
}

std::string ProbeField(const std::string& out, const std::string& name) {
  // A field starts the output or follows the end of the one before it.
  const std::string key = name + ": ";
  for (size_t at = out.find(key); at != std::string::npos;
       at = out.find(key, at + 1)) {
    if (at != 0 && out[at - 1] != '|' && out[at - 1] != '\n') continue;
    const size_t from = at + key.size();
    const size_t end = out.find('|', from);
    if (end == std::string::npos) return "";
    return out.substr(from, end - from);
  }
  return "";
}

}  // namespace TarvoTest

#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace TarvoTest {
namespace {

// Temporary files of this process, removed at exit.
struct TemporaryFiles {
  std::mutex mutex;
  std::vector<std::string> paths;
  ~TemporaryFiles() {
    for (const auto& path : paths) unlink(path.c_str());
  }
};

TemporaryFiles& Temporaries() {
  static TemporaryFiles files;
  return files;
}

int NewTemporary(std::string& path) {
  char name[] = "/tmp/tarvo-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path = name;
  std::lock_guard<std::mutex> lock(Temporaries().mutex);
  Temporaries().paths.push_back(path);
  return fd;
}

}  // namespace

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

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

std::string TemporaryFile(const std::string& bytes) {
  std::string path;
  const int fd = NewTemporary(path);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input, std::chrono::seconds bound,
                         const std::vector<std::string>& environment) {
  const std::string inPath = TemporaryFile(input);
  std::string outPath;
  std::string errPath;
  const int outFd = NewTemporary(outPath);
  const int errFd = NewTemporary(errPath);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables = EnvironmentWith(environment);

  const pid_t child = fork();
  if (child == 0) {
    const int inFd = open(inPath.c_str(), O_RDONLY);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(args[0], args.data(), variables.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  ProcessResult result;
  if (child < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    if (waitpid(child, &status, WNOHANG) == child) {
      result.finished = true;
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

}  // namespace TarvoTest

namespace TarvoTest {

ProcessResult RunTestInChild(const std::string& filter,
                             const std::vector<std::string>& environment,
                             std::chrono::seconds bound) {
  return RunProcess({SelfPath(), "--gtest_filter=" + filter,
                     "--gtest_also_run_disabled_tests"},
                    "", bound, environment);
}

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// Temporary files that last until the test process exits.
#include "TemporaryFile.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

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

}  // namespace

std::string TemporaryFile(const std::string& bytes) {
  char name[] = "/tmp/tarvo-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  {
    std::lock_guard<std::mutex> lock(Temporaries().mutex);
    Temporaries().paths.push_back(name);
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  return name;
}

}  // namespace TarvoTest

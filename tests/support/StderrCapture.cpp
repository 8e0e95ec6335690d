// SPDX-License-Identifier: MIT
// Standard error captured by pointing file descriptor 2 at a temporary file.
#include "StderrCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace TarvoTest {

StderrCapture::StderrCapture() {
  char path[] = "/tmp/tarvo-stderr-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(file_, 2);
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), return empty.
  if (saved_ < 0) return {};
  // Text still buffered must reach the file before descriptor 2 moves back.
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  std::string text;
  char buffer[4096];
  ssize_t got;
  off_t offset = 0;
  // Descriptor 2 shared file_'s offset, which the writes left at their end, so reading starts from
  // an explicit 0.
  while ((got = pread(file_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  close(file_);
  file_ = -1;
  return text;
}

}  // namespace TarvoTest

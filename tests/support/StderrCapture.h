// SPDX-License-Identifier: MIT
// Capturing what the process writes to its standard error.
#pragma once

#include <string>

namespace TarvoTest {

// While alive, whatever the process writes to file descriptor 2 goes to a
// temporary file instead; stop() puts the old standard error back and returns
// what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string stop();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// Reading a whole file into a string.
#include "ReadFile.h"

#include <fstream>
#include <iterator>

namespace TarvoTest {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
}

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
#include "Environment.h"

#include <unistd.h>

namespace TarvoTest {

// Collects pointers without copying text: the entries of environ come first, those of extra after
// them, and a name in both appears twice.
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

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// Reading a whole file into a string.
#pragma once

#include <string>

namespace TarvoTest {

// The bytes of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace TarvoTest

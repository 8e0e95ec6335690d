// SPDX-License-Identifier: MIT
// Temporary files that last until the test process exits.
#pragma once

#include <string>

namespace TarvoTest {

// Writes bytes to a new temporary file and returns its path; the file is
// removed when the process ends.
std::string TemporaryFile(const std::string& bytes);

}  // namespace TarvoTest

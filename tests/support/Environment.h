// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace TarvoTest {

// This process's environment with `extra` ("NAME=value" entries) added, null
// terminated, as execve takes it; valid while `extra` lives.
std::vector<char*> EnvironmentWith(const std::vector<std::string>& extra);

}  // namespace TarvoTest

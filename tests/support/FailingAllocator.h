// SPDX-License-Identifier: MIT
// The tests' operator new, which a test can make fail large allocations.
#pragma once

#include <cstddef>

#include "ScopedSwitch.h"

// The test executable replaces the global operator new (for every library in
// the process, libTarvo.so included) with one that can be told to fail large
// allocations on the calling thread only, as if memory had run out.
namespace TarvoTest {

// While alive, operator new on this thread throws std::bad_alloc for any
// request of at least `bytes`.
class FailLargeAllocations : ScopedSwitch<std::size_t> {
 public:
  [[nodiscard]] explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();
};

}  // namespace TarvoTest

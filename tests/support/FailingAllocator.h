// SPDX-License-Identifier: MIT
// The tests' operator new, which a test can make fail large allocations.
#pragma once

#include <cstddef>

#include "ScopedSwitch.h"

// The test executable replaces the global operator new (for every library in
// the process, libTarvo.so included) with one that can be told to fail large
// allocations on the calling thread only, as if memory had run out, or hold
// one allocation of a given size.
namespace TarvoTest {

// While alive, operator new on this thread throws std::bad_alloc for any
// request of at least `bytes`.
class FailLargeAllocations : ScopedSwitch<std::size_t> {
 public:
  [[nodiscard]] explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();
};

// While alive, the `nth` operator new of exactly `bytes` from then on, on
// any thread, waits until ReleaseHeldAllocation() is called or the object is
// gone; AllocationIsHeld() says whether one waits now. Checked without a
// lock, so that a child forked meanwhile sees it and allocates unhindered.
class HoldAllocation : ScopedSwitch<std::size_t> {
 public:
  [[nodiscard]] HoldAllocation(std::size_t bytes, int nth);
  ~HoldAllocation();
};
bool AllocationIsHeld();
void ReleaseHeldAllocation();

}  // namespace TarvoTest

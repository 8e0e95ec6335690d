// SPDX-License-Identifier: MIT
// The replaced operator new and delete, and their switch to fail.
#include "FailingAllocator.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

namespace TarvoTest {
namespace {

// 0: no limit.
thread_local std::size_t failFrom = 0;

// 0: none held.
std::atomic<std::size_t> holdSize{0};
// Matching allocations left to count. With nth 3, fetch_sub returns 3, 2, then 1, and that third
// one waits; later ones take the count below zero and pass.
std::atomic<int> holdCountdown{0};
std::atomic<bool> allocationHeld{false};
std::atomic<bool> holdingAllocation{false};

void MaybeHold(std::size_t size) {
  // A holdSize of 0 means nothing is to be held, so a request for zero bytes must not match it.
  if (holdSize.load(std::memory_order_relaxed) != size || size == 0) return;
  if (holdCountdown.fetch_sub(1) != 1) return;
  allocationHeld = true;
  // Polls until ReleaseHeldAllocation or the destructor of HoldAllocation clears the flag.
  while (holdingAllocation) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  allocationHeld = false;
}

// The hold comes before the limit is tested, so an allocation can wait and then still throw.
void* Allocate(std::size_t size) {
  MaybeHold(size);
  if (failFrom != 0 && size >= failFrom) throw std::bad_alloc();
  // malloc(0) may return null, which the next line would take for exhausted memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Aligned requests obey the failure limit but are not counted or held.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (failFrom != 0 && size >= failFrom) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at alignment 64
  // become 163 / 64 * 64 = 128.
  const std::size_t rounded = (size + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Keeps the limit that was in force, so nested objects restore the outer one.
FailLargeAllocations::FailLargeAllocations(std::size_t bytes)
    : ScopedSwitch(std::exchange(failFrom, bytes)) {}

FailLargeAllocations::~FailLargeAllocations() { failFrom = previous_; }

HoldAllocation::HoldAllocation(std::size_t bytes, int nth)
    : ScopedSwitch([&] {
        // The size is set last because MaybeHold tests it first; a match then finds the flag and
        // countdown ready.
        holdingAllocation = true;
        holdCountdown = nth;
        return holdSize.exchange(bytes);
      }()) {}

HoldAllocation::~HoldAllocation() {
  // Clearing the size first keeps new allocations from matching before the waiting one is let go.
  holdSize = previous_;
  holdingAllocation = false;
}

bool AllocationIsHeld() { return allocationHeld; }

// Called before the nth allocation arrives, this lets that one through without a wait.
void ReleaseHeldAllocation() { holdingAllocation = false; }

}  // namespace TarvoTest

// Every form routes to malloc and free, so that no allocation made by one
// form is released by a form of another allocator.
void* operator new(std::size_t size) { return TarvoTest::Allocate(size); }
void* operator new[](std::size_t size) { return TarvoTest::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return TarvoTest::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return TarvoTest::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return TarvoTest::AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return TarvoTest::AllocateAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
// Memory from aligned_alloc is also released by free, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

// SPDX-License-Identifier: MIT
// The base of the tests' fault switches: each puts back what it found.
#pragma once

#include <utility>

namespace TarvoTest {

// The one shape of the tests' fault switches: a switch is armed by its
// constructor and, in its destructor, puts back the setting it found
// (`previous_`); it is never copied. A test that ends early (a failed ASSERT,
// a throw) thus leaves nothing armed for the tests after it.
template <typename Setting>
class ScopedSwitch {
 public:
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 protected:
  explicit ScopedSwitch(Setting previous) : previous_(std::move(previous)) {}
  ~ScopedSwitch() = default;

  const Setting previous_;
};

}  // namespace TarvoTest

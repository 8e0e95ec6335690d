// SPDX-License-Identifier: MIT
// A test fixture whose Requests trust the run's test CA.
#pragma once

#include <gtest/gtest.h>

#include "TestPki.h"
#include "TransportStandIns.h"

namespace TarvoTest {

// Every Request made while the fixture lives trusts the test CA, as if it
// had been installed into the system trust store; the library names no CA
// of its own.
class TrustsTestCa : public ::testing::Test {
 protected:
  const TestPki& pki = TestPki::Get();
  TrustCaFile trusted{pki.caCert()};
};

}  // namespace TarvoTest

// SPDX-License-Identifier: MIT
// The test executable's main: libcurl's global set-up around every suite.
#include <Tarvo/Request.h>
#include <gtest/gtest.h>

#include "HttpServer.h"
#include "TlsBackend.h"

namespace {

// libcurl's process-wide set-up, once around the whole run, as a host does.
class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tarvo::Request::Init(); }
  void TearDown() override { Tarvo::Request::Dispose(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new TransportEnvironment);
  TarvoTest::HttpServer::NameTlsServersByName(
      TarvoTest::AddressesRefusedOverTls());
  return RUN_ALL_TESTS();
}

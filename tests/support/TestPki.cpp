// SPDX-License-Identifier: MIT
// The test PKI of one test process, made by scripts/make-test-pki.sh.
#include "TestPki.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "Process.h"

namespace TarvoTest {

const TestPki& TestPki::Get() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  char tmpl[] = "/tmp/tarvo-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  // The script of the source tree this test executable was built from.
  const ProcessResult made = RunProcess({TARVO_TEST_PKI_SCRIPT, folder_}, "",
                                        std::chrono::seconds(60));
  if (made.exitCode != 0) {
    throw std::runtime_error("the test PKI was not made: " + made.err);
  }
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace TarvoTest

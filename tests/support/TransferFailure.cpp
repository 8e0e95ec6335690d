// SPDX-License-Identifier: MIT
#include "TransferFailure.h"

#include <stdexcept>
#include <typeinfo>

namespace TarvoTest {
namespace {

constexpr char kPrefix[] = "post failed because do curl_easy_perform() failed:";

}  // namespace

std::string TransferFailureText(const std::string& curlText) {
  return kPrefix + curlText + " \n";
}

bool IsTransferFailureText(const std::string& text) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // text between prefix and ending is not checked.
  return text.rfind(kPrefix, 0) == 0 && text.size() > 2 &&
         text.compare(text.size() - 2, 2, " \n") == 0;
}

std::string TransferFailureOf(Tarvo::Request& request, const std::string& url) {
  try {
    request.post(url, "body", {});
  } catch (const std::logic_error& e) {
    // The handler also catches derived classes such as std::invalid_argument; typeid sees the
    // thrown object's own type and tells them apart.
    if (typeid(e) != typeid(std::logic_error)) {
      return std::string("not exactly std::logic_error: ") + e.what();
    }
    return e.what();
  } catch (...) {
    return "threw something else";
  }
  return "post returned";
}

}  // namespace TarvoTest

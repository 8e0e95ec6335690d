// SPDX-License-Identifier: MIT
#pragma once

#include <Tarvo/Request.h>

#include <string>

namespace TarvoTest {

// The message post gives for a failed transfer whose libcurl text is this.
std::string TransferFailureText(const std::string& curlText);

// Whether text has the form of a transfer failure's message.
bool IsTransferFailureText(const std::string& text);

// Posts "body" to url with no header fields and returns the message of the
// std::logic_error it threw. Anything else comes back as a text that no
// failure message has: "post returned", "not exactly std::logic_error: ...",
// "threw something else".
std::string TransferFailureOf(Tarvo::Request& request, const std::string& url);

}  // namespace TarvoTest

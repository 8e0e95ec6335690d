// SPDX-License-Identifier: MIT
#include <Tarvo/Response.h>

namespace Tarvo {

Response::Response() : statusCode(404) {}

Response::~Response() = default;

void Response::setHttpCode(long code) { statusCode = code; }

long Response::httpCode() { return statusCode; }

std::string& Response::getContent() { return bodyText; }

}  // namespace Tarvo

// SPDX-License-Identifier: MIT
// Response: the status code and body of one post.
#include <Tarvo/Response.h>

namespace Tarvo {

Response::Response() : statusCode(404) {}

Response::~Response() = default;

void Response::setHttpCode(long code) { statusCode = code; }

long Response::httpCode() { return statusCode; }

long Response::httpCode() const { return statusCode; }

std::string& Response::getContent() { return bodyText; }

const std::string& Response::getContent() const { return bodyText; }

}  // namespace Tarvo

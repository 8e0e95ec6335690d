// SPDX-License-Identifier: MIT
#pragma once

#include <Tarvo/Export.h>

#include <string>

namespace Tarvo {

// The result of one Request::post: the HTTP status code and the response
// body. Any status is an ordinary result here; a 4xx or 5xx code is not an
// error. A Response that no transfer has filled reads status 404 and an
// empty body. The Response owns its body, which may hold any bytes, NUL
// included.
class TARVO_EXPORT Response {
 public:
  // Status 404, empty body.
  Response();
  // Takes the other's status and body; the other's body is left valid but
  // unspecified, as std::string leaves a moved-from text.
  Response(Response&& other) = default;
  Response(const Response&) = default;
  Response& operator=(const Response&) = default;
  Response& operator=(Response&&) = default;
  ~Response();

  // Stores the code as given, without range checks.
  void setHttpCode(long code);
  long httpCode();
  // The same, for a const Response.
  long httpCode() const;

  // A modifiable reference to the body itself, not a copy: text appended
  // through it is seen by the next call, and the body can be moved out.
  std::string& getContent();
  // The body itself, read-only, for a const Response.
  const std::string& getContent() const;

 private:
  long statusCode;
  std::string bodyText;
};

}  // namespace Tarvo

// The error of an answer whose status is below 404 but not the one a call expects.
#pragma once

#include <string>

#include "core/error.h"

namespace mivra {

// An unexpected answer: the request's method and path, and the status and message of the answer.
struct HTTPError {
  std::string Method;
  std::string Path;  // relative to the client's base URL
  int HTTPCode = 0;
  std::string Message;

  // "HTTP <method> <path> returns <code> status code: <message>", carrying the code as its HTTP status.
  [[nodiscard]] core::Error Error() const;
};

// The error for `status` and `body`: a JSON body's "message", "http_code", "method" and "path" replace
// the request's values (keys matched without regard to case); any other body becomes the message.
HTTPError NewHTTPError(std::string method, std::string path, int status, const std::string& body);

}  // namespace mivra

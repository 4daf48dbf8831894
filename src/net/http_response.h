#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/app_error.h"
#include "core/result.h"
#include "net/http_error.h"
#include "net/http_status.h"

namespace hearthkin {

// Error replies keep this many characters of their body.
inline constexpr std::size_t kErrorBodyChars = 1200;

// A reply whose status line and headers arrived.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // False when the transfer broke off after the headers, so `body` is only a part.
  bool body_complete = true;

  bool success() const { return is_success_status(status); }
};

// The whole body, or the client's body error when it could not be received.
Result<std::string, HttpError> received_body(HttpResponse&& response);

// The body of an error reply as text: lossy UTF-8, empty when it could not be received.
std::string error_body_text(const HttpResponse& response);

// An error reply as `HttpStatus` with the first 1,200 characters of its body text.
AppError status_error(const HttpResponse& response);

}  // namespace hearthkin

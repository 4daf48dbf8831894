/*
 * Turns an HttpResponse into its body, its error text or an application status error, treating a
 * body broken off after the headers as not received.
 */
#include "net/http_response.h"

#include "core/unicode_text.h"

namespace hearthkin {

Result<std::string, HttpError> received_body(HttpResponse&& response) {
  if (!response.body_complete) {
    return fail(HttpError::body());
  }
  return std::move(response.body);
}

std::string error_body_text(const HttpResponse& response) {
  if (!response.body_complete) {
    return {};
  }
  return lossy_utf8(response.body);
}

AppError status_error(const HttpResponse& response) {
  std::string text = error_body_text(response);
  return AppError::http_status(response.status, std::string(first_chars(text, kErrorBodyChars)));
}

}  // namespace hearthkin

/*
 * Builds the readable text of an HttpError: a fixed phrase for its kind, then the address in
 * parentheses when one was recorded.
 */
#include "net/http_error.h"

namespace hearthkin {

namespace {

const char* phrase(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "builder error";
    case HttpError::Kind::Request:
      return "error sending request";
    case HttpError::Kind::Body:
      return "request or response body error";
    case HttpError::Kind::Decode:
      return "error decoding response body";
    case HttpError::Kind::Redirect:
      return "error following redirect";
  }
  // Reached only by a Kind value outside the five enumerators, which then reads as a request
  // error.
  return "error sending request";
}

}  // namespace

std::string HttpError::text() const {
  std::string text = phrase(kind_);
  if (url_) {
    text += " for url (";
    text += *url_;
    text += ')';
  }
  return text;
}

}  // namespace hearthkin

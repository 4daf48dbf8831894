/*
 * Maps each error kind to two things: whether it wraps an inner error, and the text the page
 * receives. The text is the carried message behind a kind label, except for HttpStatus, which is
 * built from its status code and body.
 */
#include "core/app_error.h"

namespace hearthkin {

namespace {
constexpr const char* kShellPathPrefix = "path error: ";
}

bool AppError::has_cause() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Json:
    case Kind::Http:
    case Kind::Sqlite:
      return true;
    case Kind::HttpStatus:
    case Kind::ShellPath:
    case Kind::UnsupportedMime:
      return false;
  }
  // Reached only for a Kind value outside the enumerators, such as one made by a cast.
  return false;
}

std::string error_message(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Io:
      return "io error: " + error.message();
    case AppError::Kind::Json:
      return "json error: " + error.message();
    case AppError::Kind::Http:
      return "http error: " + error.message();
    case AppError::Kind::HttpStatus:
      // Example: http_status(404, "gone") shows as "http status 404: gone", since message() is
      // empty for this kind.
      return "http status " + std::to_string(error.status()) + ": " + error.body();
    case AppError::Kind::Sqlite:
      return "sqlite error: " + error.message();
    case AppError::Kind::ShellPath:
      return kShellPathPrefix + error.message();
    case AppError::Kind::UnsupportedMime:
      return "unsupported mime type: " + error.message();
  }
  return error.message();
}

}  // namespace hearthkin

#pragma once

#include <optional>
#include <string>

#include "core/app_error.h"

namespace hearthkin {

// A failure of the HTTP client itself: no reply, or a reply it could not take in.
class HttpError {
 public:
  enum class Kind { Builder, Request, Body, Decode, Redirect };

  static HttpError builder(std::optional<std::string> url = std::nullopt) {
    return {Kind::Builder, std::move(url)};
  }
  static HttpError request(std::string url) { return {Kind::Request, std::move(url)}; }
  static HttpError body() { return {Kind::Body, std::nullopt}; }
  static HttpError decode() { return {Kind::Decode, std::nullopt}; }
  static HttpError redirect(std::string url) { return {Kind::Redirect, std::move(url)}; }

  Kind kind() const { return kind_; }
  const std::optional<std::string>& url() const { return url_; }

  // The phrase of the kind, then " for url (URL)" when the address is known.
  std::string text() const;

 private:
  HttpError(Kind kind, std::optional<std::string> url) : kind_(kind), url_(std::move(url)) {}

  Kind kind_;
  std::optional<std::string> url_;
};

inline AppError to_app_error(const HttpError& error) {
  return AppError::http(error.text());
}

}  // namespace hearthkin

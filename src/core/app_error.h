#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace hearthkin {

// The error type of the configuration, store, credential and HTTP code.
class AppError {
 public:
  enum class Kind { Io, Json, Http, HttpStatus, Sqlite, ShellPath, UnsupportedMime };

  static AppError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static AppError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static AppError http(std::string message) { return {Kind::Http, std::move(message)}; }
  static AppError http_status(std::uint16_t status, std::string body) {
    AppError e{Kind::HttpStatus, {}};
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
  }
  static AppError sqlite(std::string message) { return {Kind::Sqlite, std::move(message)}; }
  static AppError shell_path(std::string message) { return {Kind::ShellPath, std::move(message)}; }
  static AppError unsupported_mime(std::string message) {
    return {Kind::UnsupportedMime, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The inner error's text (Io, Json, Http, Sqlite) or the carried text.
  const std::string& message() const { return message_; }
  std::uint16_t status() const { return status_; }
  const std::string& body() const { return body_; }
  // Io, Json, Http and Sqlite wrap an inner error that is offered as their cause.
  bool has_cause() const;

 private:
  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint16_t status_ = 0;
  std::string body_;
};

// The display text the page receives.
std::string error_message(const AppError& error);

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace hearthkin

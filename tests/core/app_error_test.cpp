/*
 * Checks the display text of each AppError kind against a table, and whether that kind reports an
 * underlying cause through has_cause.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(AppErrorTest, DisplayTexts) {
  struct Case {
    AppError error;
    const char* text;
    // Expected has_cause(): the io, json, http and sqlite rows expect true, while the status, path
    // and mime rows expect false.
    bool cause;
  };
  const Case cases[] = {
      {AppError::io("No such file or directory"), "io error: No such file or directory", true},
      {AppError::json("expected value at line 1 column 1"),
       "json error: expected value at line 1 column 1", true},
      {AppError::http("builder error"), "http error: builder error", true},
      {AppError::http_status(404, "x"), "http status 404: x", false},
      {AppError::http_status(401, ""), "http status 401: ", false},
      {AppError::sqlite("database is locked"), "sqlite error: database is locked", true},
      {AppError::shell_path("unknown path"), "path error: unknown path", false},
      {AppError::unsupported_mime("invalid base64"), "unsupported mime type: invalid base64",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message(c.error), c.text);
    // The 401 row has an empty message, yet its expected text still ends with the ": " separator.
    EXPECT_EQ(c.error.has_cause(), c.cause) << c.text;
  }
}

}  // namespace
}  // namespace hearthkin

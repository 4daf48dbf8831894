#include "net/http_status.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(HttpStatusTest, CodeAndReasonPhrase) {
  struct Case {
    std::uint16_t status;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_with_reason(c.status), c.text);
  }
}

TEST(HttpStatusTest, SuccessIsTwoHundredToTwoNinetyNine) {
  EXPECT_FALSE(is_success_status(199));
  EXPECT_TRUE(is_success_status(200));
  EXPECT_TRUE(is_success_status(299));
  EXPECT_FALSE(is_success_status(300));
}

}  // namespace
}  // namespace hearthkin

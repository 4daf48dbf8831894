/*
 * Checks the phrase describing a found JSON value, as used in type errors, for each kind of value.
 */
#include "core/json_describe.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(JsonDescribeTest, NamesFoundValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"120.0", "floating point `120.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e100", "floating point `1e100`"},
      {"0.0000001", "floating point `1e-7`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  // Floats keep a decimal point even when whole, and tiny ones switch to exponent form, so
  // 0.0000001 is shown as 1e-7; arrays and objects are named without their contents.
  for (auto [json, text] : cases) {
    EXPECT_EQ(describe_json_value(nlohmann::json::parse(json)), text) << json;
  }
}

}  // namespace
}  // namespace hearthkin

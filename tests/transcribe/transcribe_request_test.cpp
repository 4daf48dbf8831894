/*
 * Checks parse_transcribe_request on JSON values. An object is read by field name in any order
 * with unknown fields ignored, an array is read by position and needs exactly two strings, and
 * every other value is refused. Each refusal's text is compared exactly.
 */
#include "transcribe/transcribe_request.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

struct ReadCase {
  const char* json;
  const char* error;  // null: read
};

TEST(TranscribeRequestTest, ReadsObjectsAndPairsWithTheReadersMessages) {
  // A short array reports its length against the two expected elements, while a long one says
  // fewer were expected. Non-string fields name the JSON type and the value found, and null is
  // named without a value.
  const ReadCase cases[] = {
      {R"({"audio_base64":"AAE=","mime_type":"audio/ogg"})", nullptr},
      {R"({"mime_type":"audio/ogg","extra":[1],"audio_base64":"AAE="})", nullptr},
      {R"(["AAE=","audio/ogg"])", nullptr},
      {R"({})", "missing field `audio_base64`"},
      {R"({"mime_type":"audio/ogg"})", "missing field `audio_base64`"},
      {R"({"audio_base64":"AAE="})", "missing field `mime_type`"},
      {R"({"audio_base64":1,"mime_type":"audio/ogg"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"audio_base64":"AAE=","mime_type":null})", "invalid type: null, expected a string"},
      {R"(["AAE="])", "invalid length 1, expected struct TranscribeRequest with 2 elements"},
      {R"([])", "invalid length 0, expected struct TranscribeRequest with 2 elements"},
      {R"(["AAE=","audio/ogg","x"])", "invalid length 3, expected fewer elements in array"},
      {R"([true,"audio/ogg"])", "invalid type: boolean `true`, expected a string"},
      {R"("AAE=")", "invalid type: string \"AAE=\", expected struct TranscribeRequest"},
      {R"(7)", "invalid type: integer `7`, expected struct TranscribeRequest"},
  };
  for (const ReadCase& c : cases) {
    auto req = parse_transcribe_request(JsonValue::parse(c.json));
    if (c.error == nullptr) {
      // The error text after the colon is only built if the assertion fails.
      ASSERT_TRUE(req.ok()) << c.json << ": " << req.error().text();
      EXPECT_EQ(req->audio_base64, "AAE=");
      EXPECT_EQ(req->mime_type, "audio/ogg");
    } else {
      ASSERT_FALSE(req.ok()) << c.json;
      EXPECT_EQ(req.error().text(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace hearthkin

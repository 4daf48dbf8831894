#include "chat/chat_records.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(ChatRequestJson, CompactMembersInOrderWithShortestTemperature) {
  ChatCompletionsRequest request{"grok-4",
                                 {{"system", "line\nbreak \"quoted\" back\\slash\ttab"},
                                  {"user", "こんにちは\xe3\x80\x80\x01\x1f\x7f"}},
                                 0.7f};
  EXPECT_EQ(chat_request_json(request),
            R"({"model":"grok-4","messages":[{"role":"system","content":"line\nbreak \"quoted\" )"
            R"(back\\slash\ttab"},{"role":"user","content":"こんにちは)"
            "\xe3\x80\x80\\u0001\\u001f\x7f\"}],\"temperature\":0.7}");
}

TEST(ChatRequestJson, TemperatureFormsAndAbsence) {
  struct Case {
    std::optional<float> temperature;
    std::string tail;
  };
  // With no temperature the member is left out entirely. Otherwise the shortest form is used: 1.0f
  // still keeps ".0", and 1e-7f is written in exponent form.
  const Case cases[] = {
      {std::nullopt, "]}"},
      {0.7f, "],\"temperature\":0.7}"},
      {1.0f, "],\"temperature\":1.0}"},
      {0.1f, "],\"temperature\":0.1}"},
      {1e-7f, "],\"temperature\":1e-7}"},
  };
  for (const Case& c : cases) {
    ChatCompletionsRequest request{"m", {}, c.temperature};
    EXPECT_EQ(chat_request_json(request), "{\"model\":\"m\",\"messages\":[" + c.tail);
  }
}

}  // namespace
}  // namespace hearthkin

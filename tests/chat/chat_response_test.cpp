/*
 * Checks that parse_chat_response reads the choices of a chat-completion reply in order while
 * skipping members it doesn't use. It also checks that an empty choices list is accepted and that
 * each body in a list of broken replies is refused.
 */
#include "chat/chat_response.h"

#include <string>

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(ParseChatResponse, ReadsChoicesAndSkipsUnknownMembers) {
  // Blanks and a newline around the object are accepted. The second choice lacks index and
  // finish_reason, so neither member is required.
  auto parsed = parse_chat_response(
      R"( {"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi","refusal":null},)"
      R"("finish_reason":"stop"},{"message":{"role":"assistant","content":"second"}}],"usage":{}} )"
      "\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->choices.size(), 2u);
  EXPECT_EQ(parsed->choices[0].message, (ChatMessage{"assistant", "hi"}));
  EXPECT_EQ(parsed->choices[1].message.content, "second");

  auto empty = parse_chat_response(R"({"choices":[]})");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->choices.empty());
}

TEST(ParseChatResponse, RefusesEveryMalformedReply) {
  // Each body breaks one rule: no JSON, choices missing, null or not an array, a message without
  // role or content, content null or a number, a numeric role, a repeated member, text after the
  // object, a cut-off object, or a stray raw byte in a string.
  const char* bodies[] = {
      "",
      "not json",
      "{}",
      R"({"choices":null})",
      R"({"choices":{}})",
      R"({"choices":[{}]})",
      R"({"choices":[{"message":{"role":"assistant"}}]})",
      R"({"choices":[{"message":{"content":"hi"}}]})",
      R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
      R"({"choices":[{"message":{"role":"assistant","content":5}}]})",
      R"({"choices":[{"message":{"role":1,"content":"hi"}}]})",
      R"({"choices":[],"choices":[]})",
      R"({"choices":[{"message":{"role":"a","content":"x","content":"y"}}]})",
      R"({"choices":[]} trailing)",
      R"({"choices":[]}{})",
      R"({"choices":[{"message":{"role":"assistant","content":"hi"}})",
      "{\"choices\":[{\"message\":{\"role\":\"a\",\"content\":\"\xff\"}}]}",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(parse_chat_response(body)) << body;
  }
}

}  // namespace
}  // namespace hearthkin

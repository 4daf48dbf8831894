#include "shell/bridge_message.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(BridgeMessage, InvokeKeepsArgumentsInTheirOrder) {
  auto request =
      parse_bridge_message(R"({"kind":"invoke","cmd":"save_config","args":{"cfg":{"z":1,"a":2}}})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->kind, BridgeRequest::Kind::Invoke);
  EXPECT_EQ(request->name, "save_config");
  EXPECT_FALSE(request->payload.bytes);
  EXPECT_EQ(request->payload.json.dump(), R"({"cfg":{"z":1,"a":2}})");
}

TEST(BridgeMessage, ArgumentFormsReachTheCommandAsSent) {
  struct Case {
    const char* text;
    const char* args;
    bool bytes;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","cmd":"get_config"})", "{}", false},
      {R"({"kind":"invoke","cmd":"x","args":[1,2]})", "[1,2]", false},
      {R"({"kind":"invoke","cmd":"x","args":null})", "null", false},
      {R"({"kind":"invoke","cmd":"x","bytes":true})", "null", true},
      {R"({"kind":"op","op":"window:close","args":{}})", "{}", false},
  };
  for (const Case& c : cases) {
    auto request = parse_bridge_message(c.text);
    ASSERT_TRUE(request) << c.text;
    EXPECT_EQ(request->payload.json.dump(), c.args) << c.text;
    EXPECT_EQ(request->payload.bytes, c.bytes) << c.text;
  }
  EXPECT_EQ(parse_bridge_message(R"({"kind":"op","op":"window:close"})")->kind,
            BridgeRequest::Kind::Operation);
}

TEST(BridgeMessage, MalformedMessagesAreRefused) {
  for (const char* text : {"", "not json", "[]", R"({"cmd":"x"})", R"({"kind":"other","cmd":"x"})",
                           R"({"kind":"invoke"})", R"({"kind":"invoke","cmd":5})",
                           R"({"kind":"op","cmd":"window:close"})"}) {
    EXPECT_FALSE(parse_bridge_message(text)) << text;
  }
}

TEST(BridgeMessage, RepliesCarryTheValueOrThePlainText) {
  JsonValue value = JsonValue::object();
  value["b"] = 2.0;
  value["a"] = nullptr;
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(value)), R"({"ok":{"b":2.0,"a":null}})");
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(JsonValue(nullptr))), R"({"ok":null})");
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(fail(std::string("Command x not found")))),
            R"({"err":"Command x not found"})");
  // Broken UTF-8 in a text is replaced rather than losing the whole answer.
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(fail(std::string("bad \xff byte")))),
            "{\"err\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace hearthkin

/*
 * Tests how messages from the web page become bridge requests and how replies are encoded. A
 * message is a JSON object of kind "invoke" with a string cmd, or of kind "op" with a string op;
 * its args, or a bytes flag, become the request payload. ArgReader reads typed arguments from that
 * payload. A value JSON cannot hold, such as a lone surrogate, a NUL or an out-of-range number,
 * fails only the argument holding it, with a message naming the argument and command.
 * encode_bridge_reply wraps each answer as ok or err.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include "commands/arguments.h"

namespace hearthkin {
namespace {

TEST(BridgeMessage, InvokeKeepsArgumentsInTheirOrder) {
  auto request =
      parse_bridge_message(R"({"kind":"invoke","cmd":"save_config","args":{"cfg":{"z":1,"a":2}}})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->kind, BridgeRequest::Kind::Invoke);
  EXPECT_EQ(request->name, "save_config");
  EXPECT_FALSE(request->payload.bytes);
  // The dump keeps keys in the order they were sent, z before a.
  EXPECT_EQ(request->payload.json.dump(), R"({"cfg":{"z":1,"a":2}})");
}

TEST(BridgeMessage, ArgumentFormsReachTheCommandAsSent) {
  struct Case {
    const char* text;
    const char* args;
    bool bytes;
  };
  // Missing args give an empty object and an explicit null stays null; with bytes true the json is
  // null and the flag is set; op messages carry args the same way.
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
  // Refused inputs: empty or non-JSON text, a non-object, a missing or unknown kind, invoke
  // without a string cmd, and an op message that names cmd instead of op.
  for (const char* text : {"", "not json", "[]", R"({"cmd":"x"})", R"({"kind":"other","cmd":"x"})",
                           R"({"kind":"invoke"})", R"({"kind":"invoke","cmd":5})",
                           R"({"kind":"op","cmd":"window:close"})"}) {
    EXPECT_FALSE(parse_bridge_message(text)) << text;
  }
}

// What the command's own reading of the argument answers for the message.
std::string argument_answer(const char* text, const char* key, bool optional = false) {
  auto request = parse_bridge_message(text);
  if (!request) {
    return "message refused: " + request.error();
  }
  ArgReader args(request->name, request->payload);
  if (optional) {
    auto value = args.optional_string(key);
    return value ? "ok: " + value->value_or("<none>") : value.error();
  }
  if (std::string(key) == "on") {
    auto value = args.boolean(key);
    return value ? std::string("ok: ") + (*value ? "true" : "false") : value.error();
  }
  if (std::string(key) == "cfg") {
    auto value = args.value(key);
    return value ? "ok: " + (*value)->dump() : value.error();
  }
  auto value = args.string(key);
  return value ? "ok: " + *value : value.error();
}

TEST(BridgeMessage, ValuesJsonCannotHoldAreTheArgumentsErrors) {
  struct Case {
    const char* text;
    const char* key;
    bool optional;
    std::string answer;
  };
  // The prefix shared by every error about the text argument of send_text_message.
  const std::string text_error = "invalid args `text` for command `send_text_message`: ";
  // Lone high or low surrogates fail while a proper pair decodes to one emoji. A NUL fails.
  // Numbers beyond the double range fail as out of range, while 1e-400 underflows to 0.0 and fails
  // as the wrong type for a boolean.
  const Case cases[] = {
      {R"({"kind":"invoke","cmd":"send_text_message","args":{"text":"a\ud800b"}})", "text", false,
       text_error + "invalid unicode code point"},
      {R"({"kind":"invoke","cmd":"send_text_message","args":{"text":"\udc00"}})", "text", false,
       text_error + "invalid unicode code point"},
      {R"({"kind":"invoke","cmd":"send_text_message","args":{"text":"\ud83d\ude00"}})", "text",
       false, "ok: \U0001F600"},
      {R"({"kind":"invoke","cmd":"send_text_message","args":{"text":"a\u0000b"}})", "text", false,
       text_error + "invalid value: a string with a NUL character, expected a string without NUL "
                    "characters"},
      {R"({"kind":"invoke","cmd":"set_always_on_top","args":{"on":1e400}})", "on", false,
       "invalid args `on` for command `set_always_on_top`: number out of range"},
      {R"({"kind":"invoke","cmd":"set_always_on_top","args":{"on":-1E+999}})", "on", false,
       "invalid args `on` for command `set_always_on_top`: number out of range"},
      {R"({"kind":"invoke","cmd":"set_always_on_top","args":{"on":1e-400}})", "on", false,
       "invalid args `on` for command `set_always_on_top`: invalid type: floating point `0.0`, "
       "expected a boolean"},
      {R"({"kind":"invoke","cmd":"save_config","args":{"cfg":{"persona":[{"x":"\ud800"}]}}})",
       "cfg", false, "invalid args `cfg` for command `save_config`: invalid unicode code point"},
      {R"({"kind":"invoke","cmd":"generate_tts_audio","args":{"text":"x","emotion":"\u0000"}})",
       "emotion", true,
       "invalid args `emotion` for command `generate_tts_audio`: invalid value: a string with a "
       "NUL character, expected a string without NUL characters"},
      // Another argument's fault does not touch this one.
      {R"({"kind":"invoke","cmd":"generate_tts_audio","args":{"text":"x","emotion":"\ud800"}})",
       "text", false, "ok: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argument_answer(c.text, c.key, c.optional), c.answer) << c.text;
  }
  // A fault outside the arguments still refuses the message.
  EXPECT_FALSE(parse_bridge_message(R"({"kind":"invoke","cmd":"a\ud800","args":{}})"));
  EXPECT_FALSE(parse_bridge_message(R"({"kind":"invoke","cmd":"x","args":{"t":"\ud8"}})"));
}

TEST(BridgeMessage, RepliesCarryTheValueOrThePlainText) {
  JsonValue value = JsonValue::object();
  value["b"] = 2.0;
  value["a"] = nullptr;
  // Object keys keep their insertion order and the double 2.0 keeps its decimal point.
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(value)), R"({"ok":{"b":2.0,"a":null}})");
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(JsonValue(nullptr))), R"({"ok":null})");
  // A failed answer becomes an err field holding the plain text.
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(fail(std::string("Command x not found")))),
            R"({"err":"Command x not found"})");
  // Broken UTF-8 in a text is replaced rather than losing the whole answer.
  EXPECT_EQ(encode_bridge_reply(CommandAnswer(fail(std::string("bad \xff byte")))),
            "{\"err\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace hearthkin

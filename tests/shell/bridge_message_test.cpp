#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include "shell/dialog_request.h"
#include "shell/permissions.h"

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

TEST(Permissions, TheMainWindowMayCallExactlyItsOperations) {
  PermissionSet set = main_window_permissions();
  for (std::string_view op : {kOpClose, kOpSetAlwaysOnTop, kOpStartDragging, kOpToggleMaximize,
                              kOpMessageDialog, kOpConfirmDialog, kOpOpenDialog, kOpOpenUrl}) {
    EXPECT_TRUE(set.allows(op)) << op;
  }
  for (std::string_view op : {kOpSetAlwaysOnBottom, std::string_view("window:set_size"),
                              std::string_view(""), std::string_view("window:close ")}) {
    EXPECT_FALSE(set.allows(op)) << op;
  }
}

TEST(Permissions, TheOpenerTakesOnlyWebMailAndPhoneUrls) {
  for (const char* url : {"https://example.com/a", "HTTP://example.com", "mailto:a@example.com",
                          "tel:+81-3-0000-0000"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (const char* url :
       {"javascript:alert(1)", "file:///etc/passwd", "hearthkin://localhost/", "data:text/html,x",
        "ftp://example.com", "example.com", "", " https://example.com", "vbscript:x"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

TEST(DialogRequest, OpenOptionsAreReadWithTheirFilters) {
  InvokePayload payload{JsonValue::parse(R"({"title":"VRM/FBXモデルを選択","multiple":false,
      "filters":[{"name":"VRM/FBX","extensions":["vrm","fbx"]},{"name":"All files","extensions":["*"]}]})"),
                        false};
  auto request = read_open_dialog_request("dialog:open", payload);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->title, "VRM/FBXモデルを選択");
  EXPECT_FALSE(request->multiple);
  EXPECT_FALSE(request->directory);
  ASSERT_EQ(request->filters.size(), 2u);
  EXPECT_EQ(request->filters[0].name, "VRM/FBX");
  EXPECT_EQ(request->filters[0].extensions, (std::vector<std::string>{"vrm", "fbx"}));
  EXPECT_TRUE(read_open_dialog_request("dialog:open", {JsonValue::object(), false}));
}

TEST(DialogRequest, IllTypedOptionsAreRefusedBeforeAnyDialogOpens) {
  for (const char* args :
       {R"({"multiple":"yes"})", R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
        R"({"filters":[{"name":"x","extensions":[1]}]})", R"({"title":5})"}) {
    auto request = read_open_dialog_request("dialog:open", {JsonValue::parse(args), false});
    ASSERT_FALSE(request) << args;
    EXPECT_TRUE(request.error().starts_with("invalid args `")) << request.error();
  }
  auto message = read_message_dialog_request("dialog:message", {JsonValue::object(), false});
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(),
            "invalid args `message` for command `dialog:message`: command dialog:message missing "
            "required key message");
  auto kinded = read_message_dialog_request(
      "dialog:message", {JsonValue::parse(R"({"message":"m","kind":"warning"})"), false});
  ASSERT_TRUE(kinded);
  EXPECT_EQ(kinded->kind, MessageKind::Warning);
}

TEST(DialogRequest, ExtensionsMatchInAnyCase) {
  EXPECT_EQ(extension_pattern("vrm"), "*.[vV][rR][mM]");
  EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(extension_pattern("*"), "*");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
}

}  // namespace
}  // namespace hearthkin

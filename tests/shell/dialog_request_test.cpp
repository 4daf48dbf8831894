/*
 * Checks that a command's dialog arguments are read into typed requests before any dialog is
 * shown. Open options carry a title, the multiple and directory flags and name/extension filters,
 * and message requests carry a kind. A wrongly typed option is refused with an error naming the
 * argument and the command. It also checks the glob pattern built from each filter extension.
 */
#include "shell/dialog_request.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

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
  // An empty object is accepted, so every open option may be left out.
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
  // `message` is the one required key here, and the reader's own text is wrapped in the "invalid
  // args … for command …" prefix.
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
  // Each letter becomes a bracket of its lower and upper case, while digits and dots stay as
  // written ("mp3" gives "*.[mM][pP]3"). A lone "*" stays a bare star that matches every file.
  EXPECT_EQ(extension_pattern("vrm"), "*.[vV][rR][mM]");
  EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(extension_pattern("*"), "*");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
}

}  // namespace
}  // namespace hearthkin

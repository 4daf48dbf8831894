// Runs against a private gnome-keyring on a private bus (run_with_keyring.sh): the turn reads
// the stored credentials from the Secret Service itself.
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/platform_credential_store.h"
#include "account/proxy_credentials.h"
#include "chat_turn_fixture.h"
#include "commands/command_table.h"
#include "core/async_runtime.h"
#include "core/base64.h"

namespace hearthkin {
namespace {

using ::testing::ElementsAre;
using Row = std::vector<std::string>;

class ChatKeyringTest : public testing::ChatTurnFixture {
 protected:
  // Deletes the stored credentials through a fresh store and expects success, so the keyring is
  // left empty for the next test.
  void TearDown() override {
    auto cleared = delete_proxy_credentials(*platform_credential_store());
    EXPECT_TRUE(cleared) << error_message(cleared.error());
    ChatTurnFixture::TearDown();
  }

  // Each turn gets its own runtime and context over the fixture's state. answer.get() blocks until
  // the table's handler has responded.
  CommandAnswer call_turn(const std::string& text) {
    AsyncRuntime runtime;
    CommandContext ctx;
    ctx.state = &state();
    ctx.runtime = &runtime;
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    Invoke invoke;
    invoke.command = "send_text_message";
    invoke.payload.json = JsonValue{{"text", text}};
    invoke.respond = [&answered](CommandAnswer a) { answered.set_value(std::move(a)); };
    // EXPECT rather than ASSERT, because this function returns a value. If the table refused the
    // command, answer.get() would never return.
    EXPECT_TRUE(invoke_handler(std::move(invoke), ctx));
    return answer.get();
  }
};

TEST_F(ChatKeyringTest, TurnThroughTheCommandTableWithStoredCredentials) {
  // With the OpenAi provider the turn goes to the fake proxy, which knows this account and replies
  // with padded text.
  config_.provider = Provider::OpenAi;
  proxy_.add_account("acct-42", "s3cret pass");
  proxy_.set_chat_reply(" 元気なのだ! \n");
  auto stored = store_proxy_credentials({"acct-42", "s3cret pass"});
  ASSERT_TRUE(stored) << error_message(stored.error());

  auto answer = call_turn("元気?");
  ASSERT_TRUE(answer) << answer.error();
  // Both the answer and the stored row are trimmed, while the user's text is kept as sent.
  EXPECT_EQ(answer.value(), (JsonValue{{"assistant_text", "元気なのだ!"}}));
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "元気?"}, Row{"assistant", "元気なのだ!"}));
  const auto chats = proxy_.requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  // The Authorization header is built from the credentials read back from the keyring, joined by a
  // colon and base64-encoded.
  EXPECT_EQ(chats[0].header("Authorization"),
            "Basic " + base64_encode(std::string_view("acct-42:s3cret pass")));
}

TEST_F(ChatKeyringTest, ThePasswordGoesOnlyToTheChatProxy) {
  // The Grok branch never reads the stored account; a failure text never shows it.
  config_.provider = Provider::Grok;
  // With an empty key the Grok branch sends no Authorization header, even though credentials are
  // stored.
  config_.grok.api_key = "";
  auto stored = store_proxy_credentials({"acct-42", "s3cret pass"});
  ASSERT_TRUE(stored) << error_message(stored.error());
  grok_.reply_with({401, "Unauthorized", "text/plain"});
  auto answer = call_turn("hi");
  ASSERT_FALSE(answer);
  // The 401 failure text must not include the stored password, and the request body must not
  // contain it either.
  EXPECT_THAT(answer.error(), ::testing::Not(::testing::HasSubstr("s3cret")));
  ASSERT_EQ(grok_.requests().size(), 1u);
  EXPECT_EQ(grok_.requests()[0].authorization, std::nullopt);
  EXPECT_EQ(grok_.requests()[0].body.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace hearthkin

/*
 * Drives the send_text_message command through the command table, the way the page's bridge does,
 * with Grok as the provider and a fake Grok behind it. Each call builds an Invoke and waits on a
 * promise that the respond callback completes. The tests check the answer object, the stored chat
 * rows, argument errors that stop the turn before any request or row, and exact matching of the
 * command name.
 */
#include "commands/chat_command.h"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_turn_fixture.h"
#include "commands/command_table.h"
#include "core/async_runtime.h"

namespace hearthkin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Row = std::vector<std::string>;

class ChatCommandTest : public testing::ChatTurnFixture {
 protected:
  // The fixture is set up first. Grok is then chosen with a non-empty key, and the command context
  // is pointed at the fixture's state and this runtime.
  void SetUp() override {
    ChatTurnFixture::SetUp();
    config_.provider = Provider::Grok;
    config_.grok.api_key = "key";
    ctx_.state = &state();
    ctx_.runtime = &runtime_;
  }

  // Calls the command as the page's bridge does; nullopt when the table did not take it.
  std::optional<CommandAnswer> call(const std::string& name, InvokePayload payload) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    Invoke invoke;
    invoke.command = name;
    invoke.payload = std::move(payload);
    // Capturing the promise by reference is enough here: when the table takes the command,
    // answer.get() blocks until respond has run, and when it does not, nothing waits.
    invoke.respond = [&answered](CommandAnswer a) { answered.set_value(std::move(a)); };
    if (!invoke_handler(std::move(invoke), ctx_)) {
      return std::nullopt;
    }
    return answer.get();
  }

  // Wraps a value as a JSON payload, not a bytes payload.
  static InvokePayload json(JsonValue value) { return {std::move(value), false}; }

  AsyncRuntime runtime_;
  CommandContext ctx_;
};

TEST_F(ChatCommandTest, AnswersTheReplyAsAChatReplyObject) {
  grok_.reply_with({200, testing::FakeGrok::reply_body("  やあ  "), "application/json"});
  // The reply's padding is trimmed in both the answer and the stored row. The user's text is
  // stored as sent, with its spaces, and the unused key is ignored.
  auto answer = call("send_text_message", json({{"text", " hi "}, {"unused", 1}}));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(answer->value().dump(), R"({"assistant_text":"やあ"})");
  EXPECT_THAT(rows(), ElementsAre(Row{"user", " hi "}, Row{"assistant", "やあ"}));
}

TEST_F(ChatCommandTest, ArgumentFailuresStopTheTurnBeforeItsBody) {
  const std::string prefix = "invalid args `text` for command `send_text_message`: ";
  struct Case {
    InvokePayload payload;
    std::string expected;
  };
  const Case cases[] = {
      {json(JsonValue::object()), prefix + "command send_text_message missing required key text"},
      {json(JsonValue::array({"hi"})),
       prefix + "command send_text_message missing required key text"},
      {json({{"text", 5}}), prefix + "invalid type: integer `5`, expected a string"},
      {json({{"text", nullptr}}), prefix + "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    auto answer = call("send_text_message", c.payload);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), c.expected);
  }
  // A bytes payload cannot supply a named value, so it fails on the first key as well.
  InvokePayload bytes;
  bytes.bytes = true;
  auto answer = call("send_text_message", bytes);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), prefix +
                                 "command send_text_message expected a value for key text but "
                                 "the IPC call used a bytes payload");
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_TRUE(grok_.requests().empty());
}

TEST_F(ChatCommandTest, NameIsMatchedExactly) {
  // A different letter case or a trailing space is not taken by the table, so call returns nullopt
  // and no row is written.
  EXPECT_FALSE(call("Send_Text_Message", json({{"text", "hi"}})));
  EXPECT_FALSE(call("send_text_message ", json({{"text", "hi"}})));
  EXPECT_THAT(rows(), IsEmpty());
}

}  // namespace
}  // namespace hearthkin

/*
 * Shows that chat turns overlap instead of queuing behind each other's requests. The fake Grok
 * endpoint holds requests while its gate is closed. One test keeps the first turn's request there
 * and checks that a second turn can still store its message and send its own. The other pushes
 * fifty turns through the command table and async runtime and waits until all fifty are held at
 * once. Replies echo the last user text, so each answer can be matched to its turn.
 */
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_turn_fixture.h"
#include "commands/command_table.h"
#include "core/async_runtime.h"

namespace hearthkin {
namespace {

using ::testing::ElementsAre;
using Row = std::vector<std::string>;

// Parses the request body and keeps the content of the last user-role message. That is the new
// text, since it is sent after the history.
std::string last_user_text(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body);
  std::string last;
  for (const auto& message : parsed.at("messages")) {
    if (message.at("role") == "user") {
      last = message.at("content");
    }
  }
  return last;
}

class ChatTurnConcurrencyTest : public testing::ChatTurnFixture {
 protected:
  void SetUp() override {
    ChatTurnFixture::SetUp();
    config_.provider = Provider::Grok;
    config_.grok.api_key = "key";
  }
};

// While the first turn's request is held at the service, a second turn stores its message,
// reads its history and sends its own request: the store lock is free during a request.
TEST_F(ChatTurnConcurrencyTest, StoreLockIsFreeWhileARequestRuns) {
  grok_.respond_with([](const testing::FakeGrok::Request& request) {
    return testing::FakeGrok::Reply{
        200, testing::FakeGrok::reply_body("re: " + last_user_text(request.body)),
        "application/json"};
  });
  // Creating the state before the threads start keeps both turns from racing inside state(), which
  // checks and creates without a lock.
  state();
  grok_.close_gate();
  auto first = std::async(std::launch::async, [this] { return turn("first"); });
  // The second turn starts only once the first request is known to be held, so the two really
  // overlap.
  ASSERT_TRUE(grok_.wait_for_requests(1));
  auto second = std::async(std::launch::async, [this] { return turn("second"); });
  const bool second_sent = grok_.wait_for_requests(2);
  // Taken while both requests are held, so the two user rows prove that the second turn wrote
  // while the first was still waiting.
  const auto stored_meanwhile = rows();
  // Opened before any assertion, so a failing check can't leave the futures blocked at the gate
  // when they are destroyed.
  grok_.open_gate();
  ASSERT_TRUE(second_sent) << "the second turn never reached the service";
  EXPECT_THAT(stored_meanwhile, ElementsAre(Row{"user", "first"}, Row{"user", "second"}));
  // The later turn sees the earlier turn's message without its reply.
  EXPECT_EQ(grok_.requests()[1].body.find("\"content\":\"first\"") != std::string::npos, true);

  auto first_reply = first.get();
  auto second_reply = second.get();
  ASSERT_TRUE(first_reply) << first_reply.error();
  ASSERT_TRUE(second_reply) << second_reply.error();
  EXPECT_EQ(first_reply->assistant_text, "re: first");
  EXPECT_EQ(second_reply->assistant_text, "re: second");
  EXPECT_EQ(rows().size(), 4u);
}

// Fifty turns through the command table at once, all in flight together at the service.
TEST_F(ChatTurnConcurrencyTest, FiftyTurnsAtOnceLoseNothing) {
  constexpr int kTurns = 50;
  grok_.respond_with([](const testing::FakeGrok::Request& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return testing::FakeGrok::Reply{
        200, testing::FakeGrok::reply_body("re: " + last_user_text(request.body)),
        "application/json"};
  });
  AsyncRuntime runtime;
  CommandContext ctx;
  ctx.state = &state();
  ctx.runtime = &runtime;

  std::mutex mutex;
  std::condition_variable answered_all;
  std::map<int, CommandAnswer> answers;
  grok_.close_gate();
  for (int i = 0; i < kTurns; ++i) {
    Invoke invoke;
    invoke.command = "send_text_message";
    invoke.payload.json = JsonValue{{"text", "turn " + std::to_string(i)}};
    // Runs on whichever thread finishes the turn. The mutex guards the map, and the notification
    // wakes the waiting test.
    invoke.respond = [&, i](CommandAnswer answer) {
      std::lock_guard<std::mutex> hold(mutex);
      answers.emplace(i, std::move(answer));
      answered_all.notify_all();
    };
    // The turn runs later on the runtime, so the loop isn't stuck behind the closed gate.
    ASSERT_TRUE(invoke_handler(std::move(invoke), ctx));
  }
  const bool all_in_flight = grok_.wait_for_requests(kTurns);
  grok_.open_gate();
  EXPECT_TRUE(all_in_flight);
  {
    std::unique_lock<std::mutex> hold(mutex);
    // A bounded wait turns a lost answer into a failure instead of a hang.
    ASSERT_TRUE(answered_all.wait_for(hold, std::chrono::seconds(60),
                                      [&] { return answers.size() == kTurns; }));
  }
  std::multiset<Row> expected_rows;
  for (int i = 0; i < kTurns; ++i) {
    const std::string text = "turn " + std::to_string(i);
    ASSERT_TRUE(answers.at(i)) << answers.at(i).error();
    EXPECT_EQ(answers.at(i).value(), (JsonValue{{"assistant_text", "re: " + text}}));
    expected_rows.insert({"user", text});
    expected_rows.insert({"assistant", "re: " + text});
  }
  const auto stored = rows();
  // Compared as multisets because concurrent turns write their rows in any order.
  EXPECT_EQ(std::multiset<Row>(stored.begin(), stored.end()), expected_rows);
}

}  // namespace
}  // namespace hearthkin

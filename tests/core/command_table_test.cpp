/*
 * Exercises command dispatch: exact name lookup, reading typed arguments and their error texts,
 * the placement commands against a fake window, and row templates that bind named JSON keys to
 * body parameters. The call helper routes one invocation through invoke_handler and records what
 * came back. Other tests build their own row tables and pass them to route_invoke. Answers arrive
 * through a callback, so each test checks both that a name was handled and that exactly one answer
 * was delivered.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/arguments.h"
#include "commands/command_row.h"
#include "core/async_runtime.h"

namespace hearthkin {
namespace {

using json = JsonValue;

// Window double that records the last flag each placement call received; an empty optional means
// that call never reached the window.
class FakeWindow : public WindowHandle {
 public:
  Result<void, std::string> set_always_on_top(bool on) override {
    // With refuse set, the top flag stays untouched and this text becomes the command's error
    // answer, as the refused case checks.
    if (refuse)
      return fail(std::string("runtime error: window closed"));
    top = on;
    return {};
  }
  Result<void, std::string> set_always_on_bottom(bool on) override {
    bottom = on;
    return {};
  }
  std::optional<bool> top;
  std::optional<bool> bottom;
  bool refuse = false;
};

// What one routed invocation produced: whether a row claimed the name, how many times the answer
// callback ran, and the last answer given.
struct Call {
  bool handled = false;
  int answers = 0;
  std::optional<CommandAnswer> answer;
};

// The answer lambda captures result by reference, and the checks that follow each call expect the
// answer to have been delivered before invoke_handler returns.
Call call(const std::string& name, InvokePayload payload, std::shared_ptr<WindowHandle> window) {
  CommandContext ctx;
  AsyncRuntime runtime;
  ctx.runtime = &runtime;
  Call result;
  Invoke invoke{name, std::move(payload), std::move(window), [&result](CommandAnswer a) {
                  ++result.answers;
                  result.answer.emplace(std::move(a));
                }};
  result.handled = invoke_handler(std::move(invoke), ctx);
  return result;
}

TEST(CommandTableTest, UnknownNamesAreNotHandled) {
  // Matching is exact: a changed case, a dropped last letter or a trailing space each leave the
  // name unhandled, and no answer is sent.
  for (const char* name : {"x", "Set_always_on_top", "set_always_on_to", "set_always_on_top "}) {
    Call c = call(name, {json::object(), false}, std::make_shared<FakeWindow>());
    EXPECT_FALSE(c.handled) << name;
    EXPECT_EQ(c.answers, 0) << name;
  }
  EXPECT_EQ(command_not_found_text("x"), "Command x not found");
}

TEST(CommandTableTest, ArgumentErrorsOfThePlacementCommands) {
  struct Case {
    const char* command;
    InvokePayload payload;
    const char* text;
  };
  // An array payload counts as a missing key, and a bytes payload gets its own text; in every case
  // the window must stay untouched.
  const Case cases[] = {
      {"set_always_on_top",
       {json::object(), false},
       "invalid args `on` for command `set_always_on_top`: command set_always_on_top missing "
       "required key on"},
      {"set_always_on_top",
       {json::array({true}), false},
       "invalid args `on` for command `set_always_on_top`: command set_always_on_top missing "
       "required key on"},
      {"set_always_on_top",
       {json{{"on", "yes"}}, false},
       "invalid args `on` for command `set_always_on_top`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_always_on_bottom",
       {json{{"on", 5}}, false},
       "invalid args `on` for command `set_always_on_bottom`: invalid type: integer `5`, "
       "expected a boolean"},
      {"set_always_on_top",
       {json{{"on", nullptr}}, false},
       "invalid args `on` for command `set_always_on_top`: invalid type: null, expected a "
       "boolean"},
      {"set_always_on_top",
       {json(), true},
       "invalid args `on` for command `set_always_on_top`: command set_always_on_top expected a "
       "value for key on but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    // A fresh window per case, so any flag set by a body that should not have run would show.
    auto window = std::make_shared<FakeWindow>();
    Call got = call(c.command, c.payload, window);
    ASSERT_TRUE(got.handled);
    ASSERT_EQ(got.answers, 1);
    ASSERT_FALSE(got.answer->ok());
    EXPECT_EQ(got.answer->error(), c.text);
    EXPECT_FALSE(window->top.has_value());
    EXPECT_FALSE(window->bottom.has_value());
  }
}

TEST(CommandTableTest, PlacementCommandsSetTheFlagAndAnswerNull) {
  auto window = std::make_shared<FakeWindow>();
  // Keys other than `on` are ignored, and a success answers JSON null.
  Call top = call("set_always_on_top", {json{{"on", true}, {"extra", 1}}, false}, window);
  ASSERT_TRUE(top.answer->ok());
  EXPECT_TRUE(top.answer->value().is_null());
  EXPECT_EQ(window->top, true);
  Call bottom = call("set_always_on_bottom", {json{{"on", false}}, false}, window);
  ASSERT_TRUE(bottom.answer->ok());
  EXPECT_EQ(window->bottom, false);

  window->refuse = true;
  Call refused = call("set_always_on_top", {json{{"on", false}}, false}, window);
  ASSERT_FALSE(refused.answer->ok());
  EXPECT_EQ(refused.answer->error(), "runtime error: window closed");
}

TEST(ArgReaderTest, StringAndOptionalStringArguments) {
  // string rejects other JSON types and describes the value it found, while optional_string maps
  // both null and an absent key to an empty optional but still rejects a value of the wrong type.
  InvokePayload payload{json{{"text", "こんにちは"}, {"n", 5}, {"e", nullptr}, {"b", false}},
                        false};
  ArgReader args("send_text_message", payload);
  EXPECT_EQ(*args.string("text"), "こんにちは");
  EXPECT_EQ(args.string("n").error(),
            "invalid args `n` for command `send_text_message`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(args.string("b").error(),
            "invalid args `b` for command `send_text_message`: invalid type: boolean `false`, "
            "expected a string");
  EXPECT_FALSE(args.optional_string("e")->has_value());
  EXPECT_FALSE(args.optional_string("absent")->has_value());
  EXPECT_EQ(args.optional_string("text")->value(), "こんにちは");
  EXPECT_EQ(args.optional_string("n").error(),
            "invalid args `n` for command `send_text_message`: invalid type: integer `5`, "
            "expected a string");
}

TEST(ArgReaderTest, SeveralStringsAnswerTheFirstFailureInOrder) {
  InvokePayload payload{json{{"email", "a@b.co"}, {"code", 123456}}, false};
  ArgReader args("proxy_auth_verify_and_store", payload);
  // strings reads the keys in the order given and stops at the first failure: password is missing,
  // so it is reported even though code, an integer, would also fail.
  auto taken = args.strings("email", "password", "code");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(),
            "invalid args `password` for command `proxy_auth_verify_and_store`: command "
            "proxy_auth_verify_and_store missing required key password");
  // Results follow the order of the requested keys, not the order in the payload.
  auto both = ArgReader("x", InvokePayload{json{{"a", "1"}, {"b", "2"}}, false}).strings("b", "a");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)[0], "2");
  EXPECT_EQ((*both)[1], "1");
}

// Async rows run on workers of their own: a second call finishes while the first waits.
TEST(CommandTableTest, AsyncCommandsNeverQueueBehindEachOther) {
  // The row lambdas capture nothing, so the state they share is static; wait blocks until release
  // sets the flag, bounded at ten seconds.
  static std::mutex mutex;
  static std::condition_variable cv;
  static bool released = false;
  static const CommandRow rows[] = {
      {"wait", CommandKind::Async,
       [](const Invoke&, CommandContext&) -> CommandAnswer {
         std::unique_lock<std::mutex> lock(mutex);
         // The predicate gives false if the wait timed out, so an answer of true shows that
         // release ran while this call was still waiting.
         cv.wait_for(lock, std::chrono::seconds(10), [] { return released; });
         return json(released);
       }},
      {"release", CommandKind::Async,
       [](const Invoke&, CommandContext&) -> CommandAnswer {
         std::lock_guard<std::mutex> lock(mutex);
         released = true;
         cv.notify_all();
         return json("released");
       }},
      {"throws", CommandKind::Sync,
       [](const Invoke&, CommandContext&) -> CommandAnswer { throw std::runtime_error("x"); }},
  };
  static AsyncRuntime runtime;
  static CommandContext ctx;
  ctx.runtime = &runtime;
  std::promise<CommandAnswer> first, second;
  auto first_answer = first.get_future();
  auto second_answer = second.get_future();
  ASSERT_TRUE(route_invoke(
      rows, {"wait", {}, nullptr, [&](CommandAnswer a) { first.set_value(std::move(a)); }}, ctx));
  ASSERT_TRUE(route_invoke(
      rows, {"release", {}, nullptr, [&](CommandAnswer a) { second.set_value(std::move(a)); }},
      ctx));
  // If both rows shared one worker, wait would hold it and release could only run after the ten
  // second timeout, which this five second check would catch.
  ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first_answer.get().value(), json(true));
  EXPECT_EQ(second_answer.get().value(), json("released"));

  // An exception thrown from a sync body still becomes exactly one failed answer.
  int answers = 0;
  ASSERT_TRUE(route_invoke(rows,
                           {"throws",
                            {},
                            nullptr,
                            [&](CommandAnswer a) {
                              ++answers;
                              EXPECT_FALSE(a.ok());
                            }},
                           ctx));
  EXPECT_EQ(answers, 1);
}

// Bodies for a table of their own: what the row template hands them is recorded.
std::vector<std::string> seen;

// Named arguments are mixed with an injected window; the row below lists only keys a, b and c, so
// the window comes from the invocation rather than the payload.
Result<void, std::string> mixed(const std::string& a, WindowHandle& window, bool b,
                                std::optional<std::string> c) {
  auto placed = window.set_always_on_top(b);
  seen.push_back(a + "|" + (b ? "true" : "false") + "|" + c.value_or("none"));
  return placed;
}

// The AppError failure reaches the caller as its display text, as the app_error case expects.
AppResult<std::string> app_error_body(const std::string& a) {
  return fail(AppError::http_status(404, a));
}

// A handed-over body answers through the Responder it is given instead of returning a value.
void handed_over_body(Responder respond, const std::string& a) {
  seen.push_back("handed " + a);
  respond(JsonValue(a + "!"));
}

TEST(CommandRowTest, ArgumentsAreTakenInParameterOrderAroundInjectedOnes) {
  // Each template lists the argument keys that match the body's non-injected parameters, in the
  // same order.
  static constexpr std::array rows{
      sync_row<mixed, "a", "b", "c">("mixed"),
      sync_row<app_error_body, "a">("app_error"),
      handed_over_row<handed_over_body, "a">("handed"),
  };
  CommandContext ctx;
  auto window = std::make_shared<FakeWindow>();
  struct Case {
    std::string name;
    json args;
    std::string answer;
    std::vector<std::string> seen;
  };
  // Arguments fail in parameter order: with a missing, a is reported before the bad b. The
  // expected answer is dump() of a success value, or the raw error text.
  const std::vector<Case> cases = {
      {"mixed", json{{"a", "x"}, {"b", true}, {"c", "y"}}, "null", {"x|true|y"}},
      {"mixed", json{{"a", "x"}, {"b", false}, {"c", nullptr}}, "null", {"x|false|none"}},
      {"mixed",
       json{{"b", 1}},
       "invalid args `a` for command `mixed`: command mixed missing required key a",
       {}},
      {"mixed",
       json{{"a", "x"}, {"b", 1}},
       "invalid args `b` for command `mixed`: invalid type: integer `1`, expected a boolean",
       {}},
      {"mixed",
       json{{"a", "x"}, {"b", true}, {"c", 2}},
       "invalid args `c` for command `mixed`: invalid type: integer `2`, expected a string",
       {}},
      {"app_error", json{{"a", "gone"}}, "http status 404: gone", {}},
      {"handed", json{{"a", "x"}}, "\"x!\"", {"handed x"}},
      {"handed",
       json::object(),
       "invalid args `a` for command `handed`: command handed missing required key a",
       {}},
  };
  for (const Case& c : cases) {
    seen.clear();
    window->top.reset();
    int answers = 0;
    std::string answer;
    ASSERT_TRUE(route_invoke(rows,
                             {c.name,
                              {c.args, false},
                              window,
                              [&](CommandAnswer a) {
                                ++answers;
                                answer = a.ok() ? a.value().dump() : a.error();
                              }},
                             ctx));
    EXPECT_EQ(answers, 1) << c.args.dump();
    EXPECT_EQ(answer, c.answer) << c.args.dump();
    EXPECT_EQ(seen, c.seen) << c.args.dump();
    if (c.seen.empty() && c.name == "mixed") {
      EXPECT_FALSE(window->top.has_value()) << "no body runs after an argument failure";
    }
  }
}

}  // namespace
}  // namespace hearthkin

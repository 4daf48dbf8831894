/*
 * Drives the get_config and save_config commands through the command table, against a real
 * configuration file in a temporary folder. Each test builds a fresh AppState from load_config and
 * reads the running record back through get_config. After saves that succeed, are refused or fail
 * to write, it checks both that record and the bytes on disk. A derived fixture adds a
 * ConfigWriter to the context, so saves finish off the calling thread and answer through futures.
 * Error texts are compared exactly wherever they are given.
 */
#include "commands/config_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "commands/command_table.h"
#include "commands/config_writer.h"
#include "config/config_defaults.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "config_test_support.h"

namespace hearthkin {
namespace {

using namespace config_testing;

class ConfigCommandsTest : public ::testing::Test {
 protected:
  // load_config finds no file in the empty temp folder, so it writes and returns the defaults;
  // later checks compare against that file.
  void SetUp() override {
    auto cfg = load_config(app_);
    ASSERT_TRUE(cfg);
    state_ = std::make_unique<AppState>(std::move(cfg).value(), ConversationStore{}, nullptr);
    ctx_.app = &app_;
    ctx_.state = state_.get();
  }

  // Routes through the command table, as the shell does.
  CommandAnswer call(const std::string& name, InvokePayload payload) {
    std::optional<CommandAnswer> answer;
    // Counts how often the callback runs, so a handler that answers twice, or never, fails the
    // test instead of passing on a stale value.
    int answers = 0;
    Invoke invoke{name, std::move(payload), nullptr, [&](CommandAnswer a) {
                    ++answers;
                    answer.emplace(std::move(a));
                  }};
    EXPECT_TRUE(invoke_handler(std::move(invoke), ctx_)) << name;
    EXPECT_EQ(answers, 1);
    // A missing answer turns into a failure value, so callers can go on testing it without a
    // crash.
    return answer ? std::move(*answer) : CommandAnswer(fail(std::string("no answer")));
  }
  JsonValue current() {
    // The empty object and the false flag make a value payload with no arguments, which get_config
    // accepts.
    auto answer = call("get_config", {JsonValue::object(), false});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : JsonValue();
  }
  CommandAnswer save(JsonValue cfg) {
    return call("save_config", {JsonValue{{"cfg", std::move(cfg)}}, false});
  }
  fs::path file() const { return temp_.path() / "config.json"; }

  // temp_ is declared before app_ because members are built in declaration order and app_ takes
  // temp_'s path.
  TempFolder temp_;
  FolderAppHandle app_{temp_.path()};
  std::unique_ptr<AppState> state_;
  CommandContext ctx_;
};

TEST_F(ConfigCommandsTest, GetConfigAnswersTheCompactRecordInDeclarationOrder) {
  JsonValue answer = current();
  // The answer equals the compact serialisation byte for byte, so key order is part of what is
  // checked below.
  EXPECT_EQ(answer.dump(), serialize_config_compact(default_config()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "openai", "grok", "persona", "status",
                                            "proactive", "gaze_follow_cursor", "tts", "memory"}));
  // Arguments it does not use are ignored.
  EXPECT_TRUE(call("get_config", {JsonValue::array({1}), false}));
}

TEST_F(ConfigCommandsTest, SaveConfigStoresWithoutNormalising) {
  JsonValue cfg = current();
  // An interval of 1 is below what load_config keeps, and provider is given in its one-key map
  // form; saving keeps both as given.
  cfg["proactive"]["interval_minutes"] = 1;
  cfg["provider"] = JsonValue{{"grok", nullptr}};
  auto saved = save(cfg);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());

  JsonValue after = current();
  EXPECT_EQ(after["proactive"]["interval_minutes"], 1);
  // The map form comes back as the plain string, so the record holds the variant, not the shape of
  // the input.
  EXPECT_EQ(after["provider"], "grok");
  auto in_file = parse_config_text(*read_file(file()));
  ASSERT_TRUE(in_file);
  EXPECT_EQ(in_file->proactive.interval_minutes, 1u);

  // The next start repairs it.
  auto next_start = load_config(app_);
  ASSERT_TRUE(next_start);
  // Loading again applies the start-time repair, which puts the interval back to its default of
  // 120.
  EXPECT_EQ(next_start->proactive.interval_minutes, 120u);
}

TEST_F(ConfigCommandsTest, ABadCfgIsRefusedBeforeAnythingIsWritten) {
  JsonValue without_memory = current();
  without_memory.erase("memory");
  // The cases cover a missing cfg key, a missing required field, wrong types and a bytes payload.
  // Each message starts with the same prefix naming the argument and the command.
  const std::pair<InvokePayload, std::string> cases[] = {
      {{JsonValue::object(), false},
       "invalid args `cfg` for command `save_config`: command save_config missing required key "
       "cfg"},
      {{JsonValue{{"cfg", without_memory}}, false},
       "invalid args `cfg` for command `save_config`: missing field `memory`"},
      {{JsonValue{{"cfg", "x"}}, false},
       "invalid args `cfg` for command `save_config`: invalid type: string \"x\", expected "
       "struct PerchlingConfig"},
      {{JsonValue{{"cfg", nullptr}}, false},
       "invalid args `cfg` for command `save_config`: invalid type: null, expected struct "
       "PerchlingConfig"},
      {{JsonValue(), true},
       "invalid args `cfg` for command `save_config`: command save_config expected a value for "
       "key cfg but the IPC call used a bytes payload"},
  };
  // Both snapshots are taken once, so every refused case must leave the running record and the
  // file byte-identical.
  const JsonValue before = current();
  const auto file_before = read_file(file());
  for (const auto& [payload, text] : cases) {
    auto answer = call("save_config", payload);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), text);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(read_file(file()), file_before);
  }
}

TEST_F(ConfigCommandsTest, AFailedWriteKeepsTheRunningRecord) {
  const JsonValue before = current();
  JsonValue changed = before;
  changed["persona"]["custom_text"] = "new";
  {
    // While limit is in scope the write fails with File too large, and the running record must not
    // have been changed ahead of the write.
    FileSizeLimit limit(64);
    auto answer = save(changed);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "io error: File too large");
  }
  EXPECT_EQ(current(), before);

  ReadOnlyFolder read_only(temp_.path());
  // The test is skipped where the folder cannot be made read-only, since the rest would then prove
  // nothing.
  if (!read_only.active())
    GTEST_SKIP() << "cannot make a folder read-only here";
  auto answer = save(changed);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("io error: ")) << answer.error();
  EXPECT_EQ(current(), before);
}

// The shell's form: the file is written off the calling thread, and each call is answered
// once its record (or a newer one that replaced it before its turn) is on disk.
class WrittenElsewhereTest : public ConfigCommandsTest {
 protected:
  void SetUp() override {
    ConfigCommandsTest::SetUp();
    // With a writer in the context, save_config hands the file write to it instead of writing on
    // the calling thread.
    ctx_.config_writer = &writer_;
  }
  std::future<CommandAnswer> save_later(JsonValue cfg) {
    // The promise sits behind a shared_ptr because a promise cannot be copied and the callback
    // captures it by value; a second answer would make set_value throw.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    Invoke invoke{"save_config",
                  {JsonValue{{"cfg", std::move(cfg)}}, false},
                  nullptr,
                  [answer](CommandAnswer a) { answer->set_value(std::move(a)); }};
    EXPECT_TRUE(invoke_handler(std::move(invoke), ctx_));
    return future;
  }
  ConfigWriter writer_;
};

TEST_F(WrittenElsewhereTest, EveryCallIsAnsweredOnceAndTheLastRecordWins) {
  JsonValue cfg = current();
  std::vector<std::future<CommandAnswer>> answers;
  // Forty saves with distinct texts are queued back to back. Some may be replaced by a newer
  // record before their turn, but every future must still resolve with success.
  for (int i = 0; i < 40; ++i) {
    cfg["persona"]["custom_text"] = "typed " + std::to_string(i);
    answers.push_back(save_later(cfg));
  }
  for (auto& answer : answers) {
    CommandAnswer got = answer.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
  }
  EXPECT_EQ(current()["persona"]["custom_text"], "typed 39");
  auto on_disk = parse_config_text(read_file(file()).value_or(""));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->persona.custom_text, "typed 39");
  // Only config.json remains, so the queued writes left no temporary file behind.
  EXPECT_EQ(folder_entries(temp_.path()), std::vector<std::string>{"config.json"});
}

TEST_F(WrittenElsewhereTest, FailuresAreStillAnsweredAndKeepTheRunningRecord) {
  const JsonValue before = current();
  JsonValue changed = before;
  changed["persona"]["custom_text"] = "new";
  // Only the file is made read-only, so the background write fails with Permission denied even
  // though the folder is writable.
  ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
  CommandAnswer answer = save_later(changed).get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "io error: Permission denied");
  EXPECT_EQ(current(), before);
  // A bad argument is refused on the calling thread, before anything is queued.
  answer = save_later(JsonValue("x")).get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("invalid args `cfg` for command `save_config`: "));
}

TEST_F(ConfigCommandsTest, APoisonedLockFailsBothCommands) {
  try {
    // The exception leaves the scope while the guard is held, which puts the lock in the poisoned
    // state for the rest of the test.
    auto guard = state_->config.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto got = call("get_config", {JsonValue::object(), false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cfg lock poisoned");

  PerchlingConfig cfg = default_config();
  cfg.persona.custom_text = "written anyway";
  // The record goes through serialisation and parsing so that it reaches the command as a JSON
  // value.
  auto saved = save(JsonValue::parse(serialize_config_compact(cfg)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cfg lock poisoned");
  // The file is written before the lock is taken.
  EXPECT_EQ(read_file(file()), *serialize_config_pretty(cfg));
}

TEST_F(ConfigCommandsTest, WithoutRegisteredStateNothingRuns) {
  // With no state registered both commands fail before reading arguments, so even an empty payload
  // gives the state error.
  ctx_.state = nullptr;
  for (const char* name : {"get_config", "save_config"}) {
    auto answer = call(name, {JsonValue::object(), false});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("state not managed")) << answer.error();
  }
}

}  // namespace
}  // namespace hearthkin

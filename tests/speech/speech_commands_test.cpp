/*
 * Runs the speech commands through invoke_handler with JSON arguments and checks each answer.
 * SetUp starts the test engine, builds an AppState whose tts settings point at it, and puts the
 * app handle, state and runtime into one CommandContext. call() turns the handler's respond
 * callback into a promise, so a test can read the single answer in line. The tests cover the audio
 * record, how an emotion rewrites the synthesis request, argument errors raised before any engine
 * request or tool call, and speak and stop answering null.
 */
#include "commands/speech_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "core/async_runtime.h"
#include "core/base64.h"
#include "fake_voicevox.h"
#include "net/http_client.h"
#include "tool_fixture.h"

namespace hearthkin {
namespace {

class SpeechCommandsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // The engine must be running before base_url() is read into the config below.
    ASSERT_TRUE(engine_.start());
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok());
    PerchlingConfig cfg;
    cfg.tts.engine = "voicevox";
    cfg.tts.base_url = engine_.base_url();
    cfg.tts.voice = "3";
    state_ = std::make_unique<AppState>(cfg, ConversationStore{}, *client);
    app_ = std::make_unique<FolderAppHandle>(cache_);
    ctx_.app = app_.get();
    ctx_.state = state_.get();
    // The context keeps raw pointers to fixture members, so it is valid only while the fixture
    // lives.
    ctx_.runtime = &runtime_;
  }

  // Routes the call and waits for its one answer.
  CommandAnswer call(const std::string& name, const char* args) {
    // The callback captures the promise by shared pointer, so the promise stays alive however long
    // the handler keeps the callback; a second set_value would throw std::future_error.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    Invoke invoke;
    invoke.command = name;
    invoke.payload.json = JsonValue::parse(args);
    invoke.respond = [answer](CommandAnswer a) { answer->set_value(std::move(a)); };
    EXPECT_TRUE(invoke_handler(std::move(invoke), ctx_)) << name;
    // Blocks until respond runs; a handler that never answers would hang the test here.
    return future.get();
  }

  void TearDown() override {
    ToolTest::TearDown();
    // An utterance's exit watch may still hold the state; as in the program, it stays.
    (void)state_.release();
  }

  fakes::FakeVoicevox engine_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<FolderAppHandle> app_;
  AsyncRuntime runtime_;
  CommandContext ctx_;
};

TEST_F(SpeechCommandsTest, GenerateAnswersTheAudioRecordInOrder) {
  auto answer = call("generate_tts_audio", R"({"text":"こんにちは"})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  JsonValue expected = JsonValue::object();
  // Comparing dump() strings also checks key order: audio_base64 first, then mime_type.
  expected["audio_base64"] = base64_encode(engine_.wave());
  expected["mime_type"] = "audio/wav";
  EXPECT_EQ(answer->dump(), expected.dump());
}

TEST_F(SpeechCommandsTest, AbsentOrNullEmotionMeansNone) {
  engine_.set_audio_query(R"({"speedScale":1.0})");
  for (const char* args : {R"({"text":"x"})", R"({"text":"x","emotion":null})"}) {
    // Cleared for each argument set, so each pass sees exactly one synthesis request.
    engine_.clear_log();
    ASSERT_TRUE(call("generate_tts_audio", args).ok()) << args;
    auto sent = engine_.requests_to("/synthesis");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"speedScale":1.0})");
  }
  ASSERT_TRUE(call("generate_tts_audio", R"({"text":"x","emotion":"sad"})"));
  // With sad, speedScale 1.0 becomes 0.85 and three scales are added; the body's keys come out in
  // alphabetical order.
  EXPECT_EQ(engine_.requests_to("/synthesis").back().body,
            R"({"intonationScale":0.85,"pitchScale":0.15,"speedScale":0.85,"volumeScale":0.95})");
}

struct ArgumentCase {
  const char* command;
  const char* args;
  const char* error;
};

TEST_F(SpeechCommandsTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
  const ArgumentCase cases[] = {
      {"generate_tts_audio", R"({})",
       "invalid args `text` for command `generate_tts_audio`: command generate_tts_audio missing "
       "required key text"},
      {"generate_tts_audio", R"({"text":1})",
       "invalid args `text` for command `generate_tts_audio`: invalid type: integer `1`, "
       "expected a string"},
      {"generate_tts_audio", R"({"text":"x","emotion":5})",
       "invalid args `emotion` for command `generate_tts_audio`: invalid type: integer `5`, "
       "expected a string"},
      {"generate_tts_audio", R"([])",
       "invalid args `text` for command `generate_tts_audio`: command generate_tts_audio missing "
       "required key text"},
      {"speak_text", R"({"text":false})",
       "invalid args `text` for command `speak_text`: invalid type: boolean `false`, expected a "
       "string"},
      {"speak_text", R"({})",
       "invalid args `text` for command `speak_text`: command speak_text missing required key "
       "text"},
  };
  for (const ArgumentCase& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error);
  }
  // No engine request and no recorded tool call: every argument error is raised before any work
  // starts.
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(SpeechCommandsTest, SpeakAndStopAnswerNull) {
  setenv("SAY_SECONDS", "30", 1);
  auto spoken = call("speak_text", R"({"text":"やあ"})");
  ASSERT_TRUE(spoken.ok()) << spoken.error();
  EXPECT_TRUE(spoken->is_null());
  // Waits because the started say tool records its own call, possibly after speak_text has already
  // answered.
  ASSERT_EQ(calls_when(1).size(), 1u);
  auto stopped = call("stop_speaking", "[]");
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->is_null());
  EXPECT_EQ(calls().back()[0], "kill");
}

TEST_F(SpeechCommandsTest, WithoutTheToolsSpeakAnswersProgramNotFound) {
  // An empty list leaves only record.sh on PATH, so say cannot be found.
  use_only_tools({});
  auto spoken = call("speak_text", R"({"text":"x"})");
  ASSERT_FALSE(spoken.ok());
  EXPECT_EQ(spoken.error(), "program not found");
}

}  // namespace
}  // namespace hearthkin

/*
 * Tests generate_tts_audio against a fake VOICEVOX engine. For the engine "voicevox" it posts the
 * text to /audio_query, tunes the returned query by emotion, posts it to /synthesis and answers
 * the wave as base64 "audio/wav". Other engine names go through the speech tool recorded by the
 * ToolTest fixture. Tests also cover the error texts, reply size limits, undecodable queries, bad
 * base URLs and a poisoned configuration lock.
 */
#include "speech/generate_tts_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/speech_commands.h"
#include "core/base64.h"
#include "fake_voicevox.h"
#include "net/http_client.h"
#include "speech/query_tuning.h"
#include "tool_fixture.h"

namespace hearthkin {
namespace {

using fakes::FakeVoicevox;
using fakes::VoicevoxReply;

class GenerateTtsAudioTest : public ToolTest {
 protected:
  // Each test starts the fake engine and builds fresh state whose TTS config points at it, with
  // speaker "3" and rate 180.
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_TRUE(engine_.start());
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok()) << client.error();
    PerchlingConfig cfg;
    cfg.tts.engine = "voicevox";
    cfg.tts.base_url = engine_.base_url();
    cfg.tts.voice = "3";
    cfg.tts.rate = 180;
    state_ = std::make_unique<AppState>(cfg, ConversationStore{}, *client);
  }

  void set_base_url(const std::string& url) {
    // The config is guarded by a lock, held here only while one field changes.
    auto cfg = state_->config.lock();
    (*cfg)->tts.base_url = url;
  }
  void set_engine(const std::string& engine) {
    auto cfg = state_->config.lock();
    (*cfg)->tts.engine = engine;
  }

  Result<TtsAudio, std::string> generate(const std::string& text,
                                         std::optional<std::string> emotion = std::nullopt) {
    // The app handle is rooted at cache_, which the speech tool branch must leave empty.
    FolderAppHandle app(cache_);
    return generate_tts_audio(app, *state_, text, emotion);
  }

  // The body the engine received at /synthesis for this audio query and emotion.
  std::string synthesis_body_for(const std::string& query, std::optional<std::string> emotion) {
    // The log is cleared so only this call's requests count. A placeholder is returned when there
    // is not exactly one synthesis request, so the mismatch shows in the comparison.
    engine_.clear_log();
    engine_.set_audio_query(query);
    auto audio = generate("x", std::move(emotion));
    EXPECT_TRUE(audio.ok()) << (audio.ok() ? "" : audio.error());
    auto sent = engine_.requests_to("/synthesis");
    return sent.size() == 1 ? sent[0].body : "<no single synthesis request>";
  }

  FakeVoicevox engine_;
  std::unique_ptr<AppState> state_;
};

TEST_F(GenerateTtsAudioTest, SendsBothRequestsExactlyAndAnswersTheWave) {
  // Space becomes "+", while &, =, /, é, + and ~ are percent-encoded and * - . _ are kept.
  auto audio = generate("a b&c=d/é+*-._~", "neutral");
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->audio_base64, base64_encode(engine_.wave()));
  EXPECT_EQ(audio->mime_type, "audio/wav");

  auto sent = engine_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/audio_query");
  EXPECT_EQ(sent[0].query, "text=a+b%26c%3Dd%2F%C3%A9%2B*-._%7E&speaker=3");
  // audio_query is a POST with an empty body and content-length 0; text and speaker travel in the
  // query.
  EXPECT_EQ(sent[0].header_values("content-length"), std::vector<std::string>{"0"});
  EXPECT_EQ(sent[0].body, "");

  EXPECT_EQ(sent[1].path, "/synthesis");
  EXPECT_EQ(sent[1].query, "speaker=3");
  EXPECT_EQ(sent[1].header_values("content-type"), std::vector<std::string>{"application/json"});
  // The engine's query comes back re-written: members in byte order of their names.
  EXPECT_EQ(sent[1].body, AudioQuery::parse(FakeVoicevox::default_audio_query()).dump());
  // The body differs from the engine's text, so the query is parsed and written again rather than
  // forwarded as received.
  EXPECT_NE(sent[1].body, FakeVoicevox::default_audio_query());
  EXPECT_TRUE(sent[1].body.starts_with(R"({"accent_phrases":[{"accent":5,"is_interrogative")"));
}

TEST_F(GenerateTtsAudioTest, JapaneseTextIsPercentEncodedUtf8) {
  ASSERT_TRUE(generate("こんにちは").ok());
  auto sent = engine_.requests_to("/audio_query");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF&speaker=3");
}

struct TuningCase {
  const char* query;
  std::optional<std::string> emotion;
  const char* body;
};

TEST_F(GenerateTtsAudioTest, TunesTheQueryByEmotion) {
  // Each emotion adds fixed amounts and the sums are clamped. Angry speed 1.95 is capped at 2.0,
  // sad volume 0.02 falls to 0.0, and surprised pitch 0.1 plus 0.12 is capped at 0.15. A missing
  // pitch counts as 1.0, so happy gives 0.15. "HAPPY" matches happy, while "happy " matches no
  // row.
  const TuningCase cases[] = {
      {R"({"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0})",
       "surprised",
       R"({"intonationScale":1.3,"pitchScale":0.12,"speedScale":1.12,"volumeScale":1.05})"},
      {R"({"speedScale":1.95,"pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0})", "angry",
       R"({"intonationScale":1.25,"pitchScale":0.05,"speedScale":2.0,"volumeScale":1.15})"},
      {R"({"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0,"volumeScale":0.02})", "sad",
       R"({"intonationScale":0.85,"pitchScale":-0.06,"speedScale":0.85,"volumeScale":0.0})"},
      {R"({"speedScale":1.0,"pitchScale":0.1,"intonationScale":1.0,"volumeScale":1.0})",
       "surprised",
       R"({"intonationScale":1.3,"pitchScale":0.15,"speedScale":1.12,"volumeScale":1.05})"},
      {R"({"speedScale":1.0,"intonationScale":1.0,"volumeScale":1.0})", "happy",
       R"({"intonationScale":1.2,"pitchScale":0.15,"speedScale":1.1,"volumeScale":1.1})"},
      {R"({"speedScale":"fast","pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0})", "joy",
       R"({"intonationScale":1.2,"pitchScale":0.08,"speedScale":1.1,"volumeScale":1.1})"},
      {R"({"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0})", "HAPPY",
       R"({"intonationScale":1.2,"pitchScale":0.08,"speedScale":1.1,"volumeScale":1.1})"},
      // No row: values unchanged, but the members still come back in name order.
      {R"({"volumeScale":1,"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0})", "happy ",
       R"({"intonationScale":1.0,"pitchScale":0.0,"speedScale":1.0,"volumeScale":1})"},
      {R"({"volumeScale":1,"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0})", "neutral",
       R"({"intonationScale":1.0,"pitchScale":0.0,"speedScale":1.0,"volumeScale":1})"},
      {R"({"volumeScale":1, "speedScale" : 1.0})", std::nullopt,
       R"({"speedScale":1.0,"volumeScale":1})"},
      // Not an object: passed on untuned.
      {R"([{"speedScale":1.0}, 2])", "happy", R"([{"speedScale":1.0},2])"},
  };
  for (const TuningCase& c : cases) {
    EXPECT_EQ(synthesis_body_for(c.query, c.emotion), c.body)
        << c.query << " / " << c.emotion.value_or("<none>");
  }
}

TEST_F(GenerateTtsAudioTest, TrailingSlashesOfTheBaseAreDropped) {
  for (const char* suffix : {"/", "//"}) {
    // Trailing slashes are dropped so the request path stays "/audio_query" rather than
    // "//audio_query".
    set_base_url(engine_.base_url() + suffix);
    engine_.clear_log();
    ASSERT_TRUE(generate("x").ok()) << suffix;
    auto sent = engine_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/audio_query");
    EXPECT_EQ(sent[1].path, "/synthesis");
  }
}

TEST_F(GenerateTtsAudioTest, EngineErrorsNameStatusReasonAndTheWholeBody) {
  // After audio_query fails, synthesis is never tried. The error joins the step, the status code,
  // its reason phrase and the body.
  engine_.set_reply("/audio_query", VoicevoxReply{503, "busy", "text/plain"});
  auto audio = generate("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "voicevox audio_query failed: 503 Service Unavailable busy");
  EXPECT_TRUE(engine_.requests_to("/synthesis").empty());
  engine_.clear_reply("/audio_query");

  std::string long_body(3000, 'x');
  // The body is not shortened at 3000 bytes, and the invalid 0xff byte becomes U+FFFD (EF BF BD)
  // in the error.
  long_body += "\xff";
  engine_.set_reply("/synthesis", VoicevoxReply{422, long_body, "application/json"});
  audio = generate("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "voicevox synthesis failed: 422 Unprocessable Entity " +
                               std::string(3000, 'x') + "\xEF\xBF\xBD");

  engine_.set_reply("/synthesis", VoicevoxReply{599, "odd", "text/plain"});
  audio = generate("x");
  ASSERT_FALSE(audio.ok());
  // A code with no known reason phrase is written as "<unknown status code>".
  EXPECT_EQ(audio.error(), "voicevox synthesis failed: 599 <unknown status code> odd");
}

TEST_F(GenerateTtsAudioTest, RepliesPastTheirLimitsAreNotTakenIn) {
  // A runaway engine error text is cut, the rest of it never read.
  engine_.set_reply("/synthesis", VoicevoxReply{500, std::string(4 << 20, 'e'), "text/plain"});
  auto audio = generate("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(),
            "voicevox synthesis failed: 500 Internal Server Error " + std::string(64 << 10, 'e'));
  engine_.clear_reply("/synthesis");

  // A 64 MiB wave, 67108864 bytes, is accepted and encodes to (67108864+2)/3*4 = 89478488 base64
  // characters. Two bytes more fail as a body error, so 64 MiB is the largest wave taken.
  engine_.set_wave_size(64u << 20);
  audio = generate("x");
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->audio_base64.size(), ((64u << 20) + 2) / 3 * 4);
  engine_.set_wave_size((64u << 20) + 2);  // the fake makes whole 16-bit samples
  audio = generate("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "request or response body error");
}

TEST_F(GenerateTtsAudioTest, EmptySynthesisBodyGivesEmptyAudio) {
  engine_.set_reply("/synthesis", VoicevoxReply{200, "", "audio/wav"});
  auto audio = generate("x");
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->audio_base64, "");
  EXPECT_EQ(audio->mime_type, "audio/wav");
}

TEST_F(GenerateTtsAudioTest, UndecodableQueryRepliesAreRefused) {
  // These replies are refused before synthesis: non-JSON text, an empty body, nesting 128 arrays
  // deep, and a string with invalid UTF-8.
  for (const std::string& body :
       {std::string("not json"), std::string(""), std::string(128, '[') + std::string(128, ']'),
        std::string("{\"a\":\"\xff\"}")}) {
    engine_.clear_log();
    engine_.set_audio_query(body);
    auto audio = generate("x");
    ASSERT_FALSE(audio.ok());
    EXPECT_EQ(audio.error(), "error decoding response body");
    EXPECT_TRUE(engine_.requests_to("/synthesis").empty());
  }
  // As deep as the reader allows, with brackets inside a string that do not count.
  engine_.set_audio_query(std::string(127, '[') + "\"[[[{\"" + std::string(127, ']'));
  EXPECT_TRUE(generate("x").ok());
}

TEST_F(GenerateTtsAudioTest, TransportAndAddressFailuresAnswerTheClientsTexts) {
  // A fake that was started and then stopped leaves a base URL nothing listens on. The error
  // quotes the full request URL with its encoded query.
  FakeVoicevox closed;
  ASSERT_TRUE(closed.start());
  const std::string base = closed.base_url();
  closed.stop();
  set_base_url(base);
  auto audio = generate("a b");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(),
            "error sending request for url (" + base + "/audio_query?text=a+b&speaker=3)");

  // An empty base, a lone slash and a host without a scheme fail while the request is built, so
  // none of them reaches the engine.
  for (const char* bad : {"", "/", "engine.local:50021"}) {
    set_base_url(bad);
    audio = generate("x");
    ASSERT_FALSE(audio.ok()) << bad;
    EXPECT_TRUE(audio.error().starts_with("builder error")) << bad << ": " << audio.error();
  }
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(GenerateTtsAudioTest, OtherEnginesUseTheSpeechTool) {
  // The engine name must be exactly "voicevox": other case, a trailing space, an empty name and
  // "say" all use the speech tool.
  for (const char* engine : {"Voicevox", "voicevox ", "", "say"}) {
    set_engine(engine);
    auto audio = generate("x", "HAPPY");
    ASSERT_TRUE(audio.ok()) << engine << ": " << audio.error();
    EXPECT_EQ(audio->mime_type, "audio/wav");
    auto wave = base64_decode(audio->audio_base64);
    ASSERT_TRUE(wave.has_value());
    EXPECT_EQ(std::string(wave->begin(), wave->end()).substr(0, 4), "RIFF");
  }
  auto got = calls();
  // Two calls are recorded for each of the four generations. In the first, the voice is the
  // speaker id and the rate 180 becomes 205 for HAPPY.
  ASSERT_EQ(got.size(), 8u);
  // The configured rate shifted by the emotion; the VOICEVOX speaker id as the voice.
  EXPECT_EQ(got[0][2], "3");
  EXPECT_EQ(got[0][4], "205");
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_TRUE(files_in(cache_).empty());
}

TEST_F(GenerateTtsAudioTest, SpeechToolBranchWithoutSayAnswersProgramNotFound) {
  set_engine("system");
  // With no tools available the branch answers "program not found", and the cache folder exists
  // but holds no files.
  use_only_tools({});
  auto audio = generate("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "program not found");
  EXPECT_TRUE(std::filesystem::is_directory(cache_));
  EXPECT_TRUE(files_in(cache_).empty());
}

TEST_F(GenerateTtsAudioTest, PoisonedConfigurationLock) {
  // Throwing while the lock is held poisons it. The next generation fails with "cfg lock poisoned"
  // before any request is sent.
  try {
    auto held = state_->config.lock();
    throw 1;
  } catch (int) {
  }
  auto audio = generate("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "cfg lock poisoned");
  EXPECT_TRUE(engine_.requests().empty());
}

}  // namespace
}  // namespace hearthkin

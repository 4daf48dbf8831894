/*
 * Pins down the JSON forms of the configuration: the exact pretty and compact texts of the
 * defaults, and how strings are escaped. It round-trips many records through both texts and
 * through a parsed value, and checks the exact error texts for bad input. parse_config_text reads
 * file text and reports a line and column with each fault; parse_config_argument reads an
 * already-parsed value and reports the fault alone. Both accept a record as an object with named
 * members or as a positional array in declaration order, and an enum as a string or as a
 * single-key map with a null value.
 */
#include "config/config_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "config/config_defaults.h"

namespace hearthkin {
namespace {

using Json = nlohmann::ordered_json;

// Two-space indentation, members in declaration order, and no line feed after the closing brace;
// the two addresses come from build settings so the text follows them.
std::string default_pretty_text() {
  return std::string(
             "{\n"
             "  \"provider\": \"open_ai\",\n"
             "  \"openai\": {\n"
             "    \"api_key\": \"\",\n"
             "    \"chat_model\": \"gpt-4.1-mini\",\n"
             "    \"transcription_model\": \"gpt-4o-mini-transcribe\",\n"
             "    \"base_url\": \"") +
         std::string(kDefaultChatProxyUrl) +
         "\"\n"
         "  },\n"
         "  \"grok\": {\n"
         "    \"api_key\": \"\",\n"
         "    \"chat_model\": \"grok-2-latest\",\n"
         "    \"base_url\": \"https://api.x.ai\"\n"
         "  },\n"
         "  \"persona\": {\n"
         "    \"preset\": \"zundamon\",\n"
         "    \"custom_text\": \"\"\n"
         "  },\n"
         "  \"status\": \"working\",\n"
         "  \"proactive\": {\n"
         "    \"enabled\": false,\n"
         "    \"interval_minutes\": 120,\n"
         "    \"daily_max\": 100\n"
         "  },\n"
         "  \"gaze_follow_cursor\": false,\n"
         "  \"tts\": {\n"
         "    \"engine\": \"voicevox\",\n"
         "    \"base_url\": \"" +
         std::string(kDefaultVoicevoxUrl) +
         "\",\n"
         "    \"voice\": \"3\",\n"
         "    \"rate\": 180\n"
         "  },\n"
         "  \"memory\": {\n"
         "    \"enabled\": true,\n"
         "    \"max_recent_turns\": 12\n"
         "  }\n"
         "}";
}

TEST(ConfigJsonTest, DefaultsInBothForms) {
  const PerchlingConfig d = default_config();
  auto pretty = serialize_config_pretty(d);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, default_pretty_text());
  // The compact form has no whitespace at all and the same member order as the pretty form.
  EXPECT_EQ(
      serialize_config_compact(d),
      R"({"provider":"open_ai","openai":{"api_key":"","chat_model":"gpt-4.1-mini",)"
      R"("transcription_model":"gpt-4o-mini-transcribe","base_url":")" +
          std::string(kDefaultChatProxyUrl) +
          R"("},"grok":{"api_key":"","chat_model":"grok-2-latest","base_url":"https://api.x.ai"},)"
          R"("persona":{"preset":"zundamon","custom_text":""},"status":"working",)"
          R"("proactive":{"enabled":false,"interval_minutes":120,"daily_max":100},)"
          R"("gaze_follow_cursor":false,"tts":{"engine":"voicevox","base_url":")" +
          std::string(kDefaultVoicevoxUrl) +
          R"(","voice":"3","rate":180},"memory":{"enabled":true,"max_recent_turns":12}})");
  // The default voice is the string "3", the same as the tts.voice value in both texts.
  EXPECT_EQ(default_tts_voice(), "3");
}

TEST(ConfigJsonTest, DefaultAddressesAreBareOrigins) {
  for (std::string_view address : {kDefaultChatProxyUrl, kXaiApiBaseUrl}) {
    EXPECT_TRUE(address.starts_with("https://")) << address;
    EXPECT_EQ(address.find('/', 8), std::string_view::npos) << address;
  }
  // The VOICEVOX engine usually runs on the same machine, over plain HTTP.
  EXPECT_TRUE(kDefaultVoicevoxUrl.starts_with("https://") ||
              kDefaultVoicevoxUrl.starts_with("http://"))
      << kDefaultVoicevoxUrl;
  EXPECT_EQ(kDefaultVoicevoxUrl.find('/', kDefaultVoicevoxUrl.find("//") + 2),
            std::string_view::npos)
      << kDefaultVoicevoxUrl;
  EXPECT_EQ(kXaiApiBaseUrl, "https://api.x.ai");
}

TEST(ConfigJsonTest, TextsAreEscapedAsTheFileWantsThem) {
  PerchlingConfig cfg = default_config();
  // The input holds every character JSON must escape: controls with and without short forms, plus
  // DEL and non-ASCII text.
  cfg.persona.custom_text = "\"\\/\b\t\n\f\r\x01\x1f\x7f é なのだ 😀 \u2028";
  EXPECT_NE(serialize_config_compact(cfg).find(
                "\"custom_text\":\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é なのだ 😀 \u2028\""),
            std::string::npos)
      << serialize_config_compact(cfg);

  // A byte that is not valid UTF-8 fails the pretty serialiser, with an error naming the member by
  // its dotted path.
  cfg.tts.voice = "\xff";
  auto pretty = serialize_config_pretty(cfg);
  ASSERT_FALSE(pretty);
  EXPECT_EQ(error_message(pretty.error()), "json error: `tts.voice` is not valid UTF-8 text");
}

std::vector<PerchlingConfig> sample_configs() {
  // The defaults come first, then a record that sets every member away from its default, with
  // quotes, controls and non-ASCII text inside strings.
  std::vector<PerchlingConfig> out{default_config()};
  PerchlingConfig all;
  all.provider = Provider::Grok;
  all.openai = {"sk-1", "m1", "t1", "http://127.0.0.1:8787"};
  all.grok = {"xai-\"key\"", "grok-x", "https://g.example/api/"};
  all.persona = {Preset::Custom, "語尾は「〜なのだ」\n\t\\ \x01 \x7f 😀"};
  all.status = UserStatus::WatchingVideo;
  // 4294967295 is the largest u32, the top of daily_max's range.
  all.proactive = {true, 0, 4294967295u};
  all.gaze_follow_cursor = true;
  all.tts = {"say", "", "Kyoko", 0};
  // 18446744073709551615 is the largest u64, so max_recent_turns must round-trip at full width.
  all.memory = {false, 18446744073709551615u};
  out.push_back(all);
  for (Preset preset : {Preset::Zundamon, Preset::Normal, Preset::Custom}) {
    for (UserStatus status : {UserStatus::Working, UserStatus::Work, UserStatus::Gaming,
                              UserStatus::WatchingVideo, UserStatus::Idle}) {
      PerchlingConfig c = default_config();
      c.persona.preset = preset;
      c.status = status;
      // api_key holds one character whose code is the status's integer value, so a small value
      // gives a control character that must survive the round trip.
      c.openai.api_key = std::string(1, static_cast<char>(static_cast<int>(status)));
      out.push_back(c);
    }
  }
  return out;
}

TEST(ConfigJsonTest, EverythingWrittenReadsBackTheSame) {
  // Each record must come back equal through the pretty text, the compact text and a parsed value
  // of the compact text, so neither reader refuses what the writer produces.
  for (const PerchlingConfig& cfg : sample_configs()) {
    auto pretty = serialize_config_pretty(cfg);
    ASSERT_TRUE(pretty);
    auto from_pretty = parse_config_text(*pretty);
    ASSERT_TRUE(from_pretty) << from_pretty.error().text();
    EXPECT_EQ(*from_pretty, cfg) << *pretty;

    const std::string compact = serialize_config_compact(cfg);
    auto from_compact = parse_config_text(compact);
    ASSERT_TRUE(from_compact) << from_compact.error().text();
    EXPECT_EQ(*from_compact, cfg) << compact;

    auto from_value = parse_config_argument(Json::parse(compact));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, cfg) << compact;
  }
  // The copy made by clone_config must equal its source for the record that sets every member.
  EXPECT_EQ(clone_config(sample_configs()[1]), sample_configs()[1]);
}

// The lines of a small valid file; the cases below change one or two of them.
const char* const kProvider = R"(  "provider": "open_ai",)";
const char* const kOpenAi =
    R"(  "openai": {"api_key": "", "chat_model": "m", "transcription_model": "t", "base_url": "u"},)";
const char* const kGrok = R"(  "grok": {"api_key": "", "chat_model": "g", "base_url": "b"},)";
const char* const kTts = R"(  "tts": {},)";
// The only line without a trailing comma, so it must come last; cases that end on another member
// write that line without its comma.
const char* const kMemory = R"(  "memory": {"enabled": true, "max_recent_turns": 12})";

// Joins with single line feeds and no final one, so the closing brace sits on the last line, and
// faults found at the end of the object are reported at its column 1.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty())
      out += '\n';
    out += part;
  }
  return out;
}

TEST(ConfigJsonTest, FileTextFailuresNameTheFaultAndItsPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {lines({"{", kProvider, kOpenAi, kGrok, kMemory, "}"}),
       "missing field `tts` at line 6 column 1"},
      {lines({"{", kProvider, kGrok, R"(  "tts": {})", "}"}),
       "missing field `openai` at line 5 column 1"},
      {lines({"{", kProvider, R"(  "persona": null,)", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "invalid type: null, expected struct PersonaConfig at line 3 column 17"},
      {lines({"{", kProvider, R"(  "proactive": {"interval_minutes": 120.0},)", kOpenAi, kGrok,
              kTts, kMemory, "}"}),
       "invalid type: floating point `120.0`, expected u32 at line 3 column 41"},
      {lines({"{", kProvider, R"(  "proactive": {"interval_minutes": 1.2e2},)", kOpenAi, kGrok,
              kTts, kMemory, "}"}),
       "invalid type: floating point `120.0`, expected u32 at line 3 column 41"},
      {lines({"{", kProvider, R"(  "proactive": {"daily_max": -1},)", kOpenAi, kGrok, kTts, kMemory,
              "}"}),
       "invalid value: integer `-1`, expected u32 at line 3 column 31"},
      {lines({"{", kProvider, R"(  "provider": "grok",)", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "duplicate field `provider` at line 3 column 12"},
      {lines({"{", R"(  "provider": "OpenAI",)", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "unknown variant `OpenAI`, expected `open_ai` or `grok` at line 2 column 22"},
      {lines({"{", kProvider, R"(  "status": "Working",)", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "unknown variant `Working`, expected one of `working`, `work`, `gaming`, "
       "`watching_video`, `idle` at line 3 column 21"},
      {lines({"{", kProvider, R"(  "persona": {"preset": "anime"},)", kOpenAi, kGrok, kTts, kMemory,
              "}"}),
       "unknown variant `anime`, expected one of `zundamon`, `normal`, `custom` at line 3 "
       "column 31"},
      {lines({"{", kProvider, R"(  "status": 3,)", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "expected value at line 3 column 13"},
      {lines({"{", kProvider, R"(  "status": {"gaming": null, "idle": null},)", kOpenAi, kGrok,
              kTts, kMemory, "}"}),
       "expected value at line 3 column 27"},
      {lines({"{", kProvider, R"(  "status": {"gaming": 1},)", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "invalid type: integer `1`, expected unit at line 3 column 24"},
      {lines({"{", kProvider, R"(  "openai": "x",)", kGrok, kTts, kMemory, "}"}),
       "invalid type: string \"x\", expected struct OpenAiConfig at line 3 column 15"},
      {lines({"{", kProvider, R"(  "openai": ["k", "m"],)", kGrok, kTts, kMemory, "}"}),
       "invalid length 2, expected struct OpenAiConfig with 4 elements at line 3 column 22"},
      {lines({"{", kProvider,
              R"(  "openai": {"api_key": {}, "chat_model": "m", "transcription_model": "t", )"
              R"("base_url": "u"},)",
              kGrok, kTts, kMemory, "}"}),
       "invalid type: map, expected a string at line 3 column 24"},
      {lines({"{", kProvider, R"(  "gaze_follow_cursor": "yes",)", kOpenAi, kGrok, kTts, kMemory,
              "}"}),
       "invalid type: string \"yes\", expected a boolean at line 3 column 29"},
      {lines({"{", kProvider, kOpenAi, kGrok, kTts, R"(  "memory": [])", "}"}),
       "invalid length 0, expected struct MemoryConfig with 2 elements at line 6 column 14"},
      {lines({"{", kProvider, kOpenAi, kGrok, R"(  "tts": {"rate": 4294967296},)", kMemory, "}"}),
       "invalid value: integer `4294967296`, expected u32 at line 5 column 28"},
      {lines({"{", kProvider, kOpenAi, kGrok, kTts,
              R"(  "memory": {"enabled": true, "max_recent_turns": 18446744073709551616})", "}"}),
       "invalid value: integer `18446744073709551616`, expected u64 at line 6 column 70"},
      {lines({"{", R"(  "provider": "open_ai")", kOpenAi, kGrok, kTts, kMemory, "}"}),
       "expected `,` or `}` at line 3 column 3"},
      {lines({"{", kProvider, kOpenAi, kGrok, kTts, kMemory, "} x"}),
       "trailing characters at line 7 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF" + lines({"{", kProvider, kOpenAi, kGrok, kTts, kMemory, "}"}),
       "expected value at line 1 column 1"},
      {R"(["open_ai", {"api_key": "", "chat_model": "m", "transcription_model": "t", )"
       R"("base_url": "u"}, ["", "g", "b"]])",
       "invalid length 7, expected struct PerchlingConfig with 9 elements at line 1 column 108"},
      {R"(["open_ai", ["", "m", "t", "u"], ["", "g", "b"], {}, "idle", {}, false, {}, )"
       R"([true, 1], 10])",
       "trailing characters at line 1 column 88"},
  };
  for (const auto& [text, message] : cases) {
    // Each text goes to the file reader alone, so the line and column in the message come from
    // that text as given.
    auto read = parse_config_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), message) << text;
  }
}

TEST(ConfigJsonTest, FileTextsThatRead) {
  // Only provider, openai, grok, tts and memory are present; every other member reads as its
  // default.
  auto partial = parse_config_text(lines({"{", kProvider, kOpenAi, kGrok, kTts, kMemory, "}"}));
  ASSERT_TRUE(partial) << partial.error().text();
  const PerchlingConfig d = default_config();
  EXPECT_EQ(partial->persona, d.persona);
  EXPECT_EQ(partial->status, d.status);
  EXPECT_EQ(partial->proactive, d.proactive);
  EXPECT_EQ(partial->gaze_follow_cursor, d.gaze_follow_cursor);
  EXPECT_EQ(partial->tts, d.tts);
  EXPECT_EQ(partial->openai, (OpenAiConfig{"", "m", "t", "u"}));

  // Unknown keys are skipped even when repeated or when they differ from a known key only by case.
  // An unknown key inside tts does not stop its known engine from being read.
  auto extras =
      parse_config_text(lines({"{", R"(  "extra": 1,)", R"(  "extra": [true, {"x": null}],)",
                               R"(  "Provider": "nonsense",)", kProvider, kOpenAi, kGrok,
                               R"(  "tts": {"engine": "say", "unknown": {}},)", kMemory, "}"}));
  ASSERT_TRUE(extras) << extras.error().text();
  EXPECT_EQ(extras->tts.engine, "say");

  // Enums also read from a single-key map with a null value, and an empty array for tts gives the
  // default tts.
  auto one_key = parse_config_text(
      lines({"{", R"(  "provider": {"grok": null},)", R"(  "status": { "gaming" : null },)",
             kOpenAi, kGrok, R"(  "tts": [],)", kMemory, "}"}));
  ASSERT_TRUE(one_key) << one_key.error().text();
  EXPECT_EQ(one_key->provider, Provider::Grok);
  EXPECT_EQ(one_key->status, UserStatus::Gaming);
  EXPECT_EQ(one_key->tts, d.tts);

  // Positional form with whitespace around it and a final line feed; objects inside it may still
  // leave out members that have defaults, as persona does here.
  auto array = parse_config_text(
      R"( ["grok", ["k", "m", "t", "u"], {"api_key": "", "chat_model": "g", "base_url": "b"},)"
      "\n"
      R"( {"preset": "normal"}, "idle", {}, true, {}, {"enabled": false, "max_recent_turns": 3}] )"
      "\n");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->provider, Provider::Grok);
  EXPECT_EQ(array->openai, (OpenAiConfig{"k", "m", "t", "u"}));
  EXPECT_EQ(array->persona.preset, Preset::Normal);
  EXPECT_EQ(array->status, UserStatus::Idle);
  EXPECT_TRUE(array->gaze_follow_cursor);
  EXPECT_EQ(array->memory, (MemoryConfig{false, 3}));
}

TEST(ConfigJsonTest, ArgumentFailuresCarryNoPlace) {
  Json base = Json::parse(serialize_config_compact(default_config()));
  // Replaces one member, addressed by JSON pointer, in a copy of the default record.
  auto with = [&](const char* pointer, Json value) {
    Json v = base;
    v[Json::json_pointer(pointer)] = std::move(value);
    return v;
  };
  Json without_memory = base;
  without_memory.erase("memory");
  // Collecting values in key order gives the nine-element positional form of the defaults; ten
  // adds one extra element and three keeps only the first three.
  Json nine = Json::array();
  for (const auto& [key, value] : base.items())
    nine.push_back(value);
  Json ten = nine;
  ten.push_back(1);
  Json three = Json::array({nine[0], nine[1], nine[2]});

  // Argument errors match the file-text ones without the place, except where the two readers
  // differ. A number for status is a type fault here, and an array that is too long is refused by
  // its length instead of as trailing characters.
  const std::pair<Json, std::string> cases[] = {
      {without_memory, "missing field `memory`"},
      {with("/persona", nullptr), "invalid type: null, expected struct PersonaConfig"},
      {with("/proactive/interval_minutes", 120.0),
       "invalid type: floating point `120.0`, expected u32"},
      {with("/proactive/daily_max", -1), "invalid value: integer `-1`, expected u32"},
      {with("/status", 3), "invalid type: integer `3`, expected string or map"},
      {with("/status", Json::object()), "invalid length 0, expected map with a single key"},
      {with("/status", Json{{"idle", nullptr}, {"work", nullptr}}),
       "invalid length 2, expected map with a single key"},
      {with("/status", Json{{"idle", true}}), "invalid type: boolean `true`, expected unit"},
      {with("/provider", "Grok"), "unknown variant `Grok`, expected `open_ai` or `grok`"},
      {three, "invalid length 7, expected struct PerchlingConfig with 9 elements"},
      {ten, "invalid length 10, expected fewer elements in array"},
      {Json("x"), "invalid type: string \"x\", expected struct PerchlingConfig"},
  };
  for (const auto& [value, message] : cases) {
    auto read = parse_config_argument(value);
    ASSERT_FALSE(read) << value.dump();
    EXPECT_EQ(read.error().text(), message) << value.dump();
  }

  // The positional form is accepted as an argument too, and gives back exactly the defaults.
  auto from_array = parse_config_argument(nine);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, default_config());
  auto one_key = parse_config_argument(with("/status", Json{{"idle", nullptr}}));
  ASSERT_TRUE(one_key);
  EXPECT_EQ(one_key->status, UserStatus::Idle);
}

}  // namespace
}  // namespace hearthkin

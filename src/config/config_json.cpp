/*
 * Converts the configuration record to and from JSON. One reader, built once from default_config
 * and nested record by record, parses both the file's text and the already-parsed `cfg` argument.
 * One writer function emits the members in a fixed order for both the pretty file layout and the
 * compact answer layout, but only the pretty path checks the texts for UTF-8 first. The enums go
 * through variant tables shared by enum_reader and variant_text, so the texts they are read as and
 * the texts they are written as come from the same list.
 */
#include "config/config_json.h"

#include <optional>
#include <utility>
#include <vector>

#include "config/config_defaults.h"
#include "core/unicode_text.h"
#include "json/json_writer.h"
#include "json/record_reader.h"

namespace hearthkin {

namespace {

// Each table pairs an enum value with its JSON text. Reading and writing both use it, so a new
// enum value needs an entry here.
const std::vector<std::pair<std::string, Provider>>& provider_variants() {
  static const std::vector<std::pair<std::string, Provider>> variants{{"open_ai", Provider::OpenAi},
                                                                      {"grok", Provider::Grok}};
  return variants;
}

const std::vector<std::pair<std::string, Preset>>& preset_variants() {
  static const std::vector<std::pair<std::string, Preset>> variants{
      {"zundamon", Preset::Zundamon}, {"normal", Preset::Normal}, {"custom", Preset::Custom}};
  return variants;
}

// Every value in these three tables has its own text ("working" and "work" are separate values),
// so variant_text's first match is the only match.
const std::vector<std::pair<std::string, UserStatus>>& user_status_variants() {
  static const std::vector<std::pair<std::string, UserStatus>> variants{
      {"working", UserStatus::Working},
      {"work", UserStatus::Work},
      {"gaming", UserStatus::Gaming},
      {"watching_video", UserStatus::WatchingVideo},
      {"idle", UserStatus::Idle}};
  return variants;
}

// Searches the table in order and returns a view into the static table, which stays valid for the
// life of the program. A value missing from the table gives an empty view.
template <class E>
std::string_view variant_text(const std::vector<std::pair<std::string, E>>& variants, E value) {
  for (const auto& [text, variant] : variants) {
    if (variant == value)
      return text;
  }
  return {};
}

// Each sub-record reader gets its type name and the matching slice of the defaults `d`, then is
// moved into the top-level reader. Each member is declared with either required_member or
// defaulted_member.
JsonReader<PerchlingConfig> make_config_reader() {
  const PerchlingConfig d = default_config();
  auto openai = record_reader<OpenAiConfig>(
      "OpenAiConfig",
      {
          required_member("api_key", &OpenAiConfig::api_key),
          required_member("chat_model", &OpenAiConfig::chat_model),
          required_member("transcription_model", &OpenAiConfig::transcription_model),
          required_member("base_url", &OpenAiConfig::base_url),
      },
      d.openai);
  auto grok = record_reader<GrokConfig>("GrokConfig",
                                        {
                                            required_member("api_key", &GrokConfig::api_key),
                                            required_member("chat_model", &GrokConfig::chat_model),
                                            required_member("base_url", &GrokConfig::base_url),
                                        },
                                        d.grok);
  auto persona = record_reader<PersonaConfig>(
      "PersonaConfig",
      {
          defaulted_member("preset", &PersonaConfig::preset, enum_reader(preset_variants())),
          defaulted_member("custom_text", &PersonaConfig::custom_text),
      },
      d.persona);
  // All three proactive members are declared with defaulted_member and take d.proactive as the
  // record's defaults.
  auto proactive = record_reader<ProactiveConfig>(
      "ProactiveConfig",
      {
          defaulted_member("enabled", &ProactiveConfig::enabled),
          defaulted_member("interval_minutes", &ProactiveConfig::interval_minutes),
          defaulted_member("daily_max", &ProactiveConfig::daily_max),
      },
      d.proactive);
  auto tts = record_reader<TtsConfig>("TtsConfig",
                                      {
                                          defaulted_member("engine", &TtsConfig::engine),
                                          defaulted_member("base_url", &TtsConfig::base_url),
                                          defaulted_member("voice", &TtsConfig::voice),
                                          defaulted_member("rate", &TtsConfig::rate),
                                      },
                                      d.tts);
  auto memory = record_reader<MemoryConfig>(
      "MemoryConfig",
      {
          required_member("enabled", &MemoryConfig::enabled),
          required_member("max_recent_turns", &MemoryConfig::max_recent_turns),
      },
      d.memory);
  // The member list follows PerchlingConfig's declaration order, with the enum and nested readers
  // plugged in for the members that need them.
  return record_reader<PerchlingConfig>(
      "PerchlingConfig",
      {
          required_member("provider", &PerchlingConfig::provider, enum_reader(provider_variants())),
          required_member("openai", &PerchlingConfig::openai, std::move(openai)),
          required_member("grok", &PerchlingConfig::grok, std::move(grok)),
          defaulted_member("persona", &PerchlingConfig::persona, std::move(persona)),
          defaulted_member("status", &PerchlingConfig::status, enum_reader(user_status_variants())),
          defaulted_member("proactive", &PerchlingConfig::proactive, std::move(proactive)),
          defaulted_member("gaze_follow_cursor", &PerchlingConfig::gaze_follow_cursor),
          required_member("tts", &PerchlingConfig::tts, std::move(tts)),
          required_member("memory", &PerchlingConfig::memory, std::move(memory)),
      },
      d);
}

// Built on first use. Initialization of a function-local static is thread-safe, so the writer
// thread and the main thread share one reader.
const JsonReader<PerchlingConfig>& config_reader() {
  static const JsonReader<PerchlingConfig> reader = make_config_reader();
  return reader;
}

// The key order here is the order of both the file and get_config's answer, so changing it changes
// both.
void write_config(JsonWriter& w, const PerchlingConfig& cfg) {
  w.begin_object();
  w.key("provider").string(provider_text(cfg.provider));
  w.key("openai").begin_object();
  w.key("api_key").string(cfg.openai.api_key);
  w.key("chat_model").string(cfg.openai.chat_model);
  w.key("transcription_model").string(cfg.openai.transcription_model);
  w.key("base_url").string(cfg.openai.base_url);
  w.end_object();
  w.key("grok").begin_object();
  w.key("api_key").string(cfg.grok.api_key);
  w.key("chat_model").string(cfg.grok.chat_model);
  w.key("base_url").string(cfg.grok.base_url);
  w.end_object();
  w.key("persona").begin_object();
  w.key("preset").string(preset_text(cfg.persona.preset));
  w.key("custom_text").string(cfg.persona.custom_text);
  w.end_object();
  w.key("status").string(user_status_text(cfg.status));
  w.key("proactive").begin_object();
  w.key("enabled").boolean(cfg.proactive.enabled);
  // The 32-bit counters and the 64-bit max_recent_turns are all written through unsigned_integer.
  w.key("interval_minutes").unsigned_integer(cfg.proactive.interval_minutes);
  w.key("daily_max").unsigned_integer(cfg.proactive.daily_max);
  w.end_object();
  w.key("gaze_follow_cursor").boolean(cfg.gaze_follow_cursor);
  w.key("tts").begin_object();
  w.key("engine").string(cfg.tts.engine);
  w.key("base_url").string(cfg.tts.base_url);
  w.key("voice").string(cfg.tts.voice);
  w.key("rate").unsigned_integer(cfg.tts.rate);
  w.end_object();
  w.key("memory").begin_object();
  w.key("enabled").boolean(cfg.memory.enabled);
  w.key("max_recent_turns").unsigned_integer(cfg.memory.max_recent_turns);
  w.end_object();
  w.end_object();
}

// A file that is not UTF-8 would be refused at the next start, so it is never written.
std::optional<std::string_view> first_text_not_utf8(const PerchlingConfig& cfg) {
  // Lists all eleven string members of the record with the dotted name used in the error. A new
  // string member has to be added here, or its text goes unchecked.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"openai.api_key", &cfg.openai.api_key},
      {"openai.chat_model", &cfg.openai.chat_model},
      {"openai.transcription_model", &cfg.openai.transcription_model},
      {"openai.base_url", &cfg.openai.base_url},
      {"grok.api_key", &cfg.grok.api_key},
      {"grok.chat_model", &cfg.grok.chat_model},
      {"grok.base_url", &cfg.grok.base_url},
      {"persona.custom_text", &cfg.persona.custom_text},
      {"tts.engine", &cfg.tts.engine},
      {"tts.base_url", &cfg.tts.base_url},
      {"tts.voice", &cfg.tts.voice},
  };
  // Stops at the first bad text in list order. With bad texts in both openai.api_key and
  // tts.voice, only openai.api_key is named.
  for (const auto& [name, text] : texts) {
    if (!is_valid_utf8(*text))
      return name;
  }
  return std::nullopt;
}

}  // namespace

std::string_view provider_text(Provider provider) {
  return variant_text(provider_variants(), provider);
}

std::string_view preset_text(Preset preset) {
  return variant_text(preset_variants(), preset);
}

std::string_view user_status_text(UserStatus status) {
  return variant_text(user_status_variants(), status);
}

AppResult<std::string> serialize_config_pretty(const PerchlingConfig& cfg) {
  // For example, a bad grok.base_url gives "`grok.base_url` is not valid UTF-8 text", and nothing
  // is written.
  if (auto name = first_text_not_utf8(cfg)) {
    return fail(AppError::json("`" + std::string(*name) + "` is not valid UTF-8 text"));
  }
  JsonWriter w(JsonLayout::Pretty);
  write_config(w, cfg);
  return w.take();
}

// Skips the UTF-8 check. get_config instead parses the result and answers an error when that parse
// is discarded.
std::string serialize_config_compact(const PerchlingConfig& cfg) {
  JsonWriter w(JsonLayout::Compact);
  write_config(w, cfg);
  return w.take();
}

// Both entry points use the same cached reader, so the file and the save_config argument follow
// the same rules.
Result<PerchlingConfig, JsonError> parse_config_text(std::string_view text) {
  return read_json_text(text, config_reader());
}

Result<PerchlingConfig, JsonError> parse_config_argument(const nlohmann::ordered_json& value) {
  return read_json_value(value, config_reader());
}

}  // namespace hearthkin

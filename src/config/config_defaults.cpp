/*
 * Builds the record of default values. config_json passes it to every record reader, and it is the
 * record written when no file can be read. clone_config copies a record.
 */
#include "config/config_defaults.h"

#include "build_settings.h"

namespace hearthkin {

std::string default_tts_voice() {
  return "3";
}

PerchlingConfig default_config() {
  PerchlingConfig cfg;
  cfg.provider = Provider::OpenAi;
  cfg.openai =
      OpenAiConfig{"", "gpt-4.1-mini", "gpt-4o-mini-transcribe", std::string(kDefaultChatProxyUrl)};
  // The Grok entry starts with an empty key, like the OpenAI one.
  cfg.grok = GrokConfig{"", "grok-2-latest", std::string(kXaiApiBaseUrl)};
  cfg.persona = PersonaConfig{Preset::Zundamon, ""};
  cfg.status = UserStatus::Working;
  // Proactive talk is off, every 120 minutes, at most 100 a day. These are the same values
  // normalize_loaded_config restores.
  cfg.proactive = ProactiveConfig{false, 120, 100};
  cfg.gaze_follow_cursor = false;
  // A rate of 180 matches TtsConfig's member default.
  cfg.tts = TtsConfig{"voicevox", std::string(kDefaultVoicevoxUrl), default_tts_voice(), 180};
  cfg.memory = MemoryConfig{true, 12};
  return cfg;
}

// Every member is a value type, so the copy shares nothing with the original.
PerchlingConfig clone_config(const PerchlingConfig& cfg) {
  return cfg;
}

}  // namespace hearthkin

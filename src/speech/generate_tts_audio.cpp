#include "speech/generate_tts_audio.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "app/app_state.h"
#include "config/config_defaults.h"
#include "speech/query_tuning.h"
#include "speech/speech_rate.h"
#include "speech/speech_render.h"
#include "speech/voicevox_engine.h"

namespace hearthkin {

namespace {

constexpr std::string_view kVoicevoxEngine = "voicevox";

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return std::string_view(*text);
}

}  // namespace

Result<TtsAudio, std::string> generate_tts_audio(const AppHandle& app, AppState& state,
                                                 const std::string& text,
                                                 const std::optional<std::string>& emotion) {
  PerchlingConfig cfg;
  {
    auto held = state.config.lock();
    if (!held) {
      return fail(std::move(held).error());
    }
    cfg = clone_config(**held);
  }
  const TtsConfig& tts = cfg.tts;

  // Compared byte for byte: "Voicevox" or "voicevox " take the speech tool.
  if (tts.engine != kVoicevoxEngine) {
    auto wave = speech_tool_audio(app, text, tts.voice,
                                  speech_rate_for_emotion(tts.rate, as_view(emotion)));
    if (!wave) {
      return fail(std::move(wave).error());
    }
    return make_tts_audio(*wave);
  }

  const std::string base = voicevox_base(tts.base_url);
  auto query = request_audio_query(*state.http_client, base, text, tts.voice);
  if (!query) {
    return fail(std::move(query).error());
  }
  apply_emotion_to_query(*query, as_view(emotion));
  auto audio = request_synthesis(*state.http_client, base, tts.voice, *query);
  if (!audio) {
    return fail(std::move(audio).error());
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio->data());
  return make_tts_audio(std::span<const std::uint8_t>(bytes, audio->size()));
}

}  // namespace hearthkin

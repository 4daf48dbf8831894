/*
 * Produces speech audio for a text, either through VOICEVOX's two HTTP steps or through the system
 * speech tool, and wraps either result as TtsAudio. For VOICEVOX an audio query is fetched first,
 * tuned by the emotion, and then sent back for synthesis. For the tool, the emotion only changes
 * the speaking rate.
 */
#include "speech/generate_tts_audio.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "speech/query_tuning.h"
#include "speech/speech_rate.h"
#include "speech/speech_render.h"
#include "speech/voicevox_engine.h"

namespace hearthkin {

namespace {

constexpr std::string_view kVoicevoxEngine = "voicevox";

// The view borrows the optional's string, so it is valid only while that optional lives, which
// here is the whole call.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return std::string_view(*text);
}

}  // namespace

Result<TtsAudio, std::string> synthesize_speech(const AppHandle& app, const TtsConfig& tts,
                                                HttpClient& client, const std::string& text,
                                                const std::optional<std::string>& emotion) {
  // Compared byte for byte: "Voicevox" or "voicevox " take the speech tool.
  if (tts.engine != kVoicevoxEngine) {
    return speech_tool_audio(app, text, tts.voice,
                             speech_rate_for_emotion(tts.rate, as_view(emotion)))
        .transform([](const WaveBytes& wave) { return make_tts_audio(wave); });
  }

  const std::string base = voicevox_base(tts.base_url);
  // If the query step fails, synthesis is skipped and the query's error is passed through
  // unchanged.
  return request_audio_query(client, base, text, tts.voice)
      .and_then([&](AudioQuery query) {
        apply_emotion_to_query(query, as_view(emotion));
        return request_synthesis(client, base, tts.voice, query);
      })
      .transform([](const std::string& audio) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio.data());
        return make_tts_audio(std::span<const std::uint8_t>(bytes, audio.size()));
      });
}

}  // namespace hearthkin

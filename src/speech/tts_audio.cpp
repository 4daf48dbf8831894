/*
 * Base64-encodes raw audio bytes into a TtsAudio that is always labelled as WAVE, and writes it as
 * a two-member ordered JSON object.
 */
#include "speech/tts_audio.h"

#include "core/base64.h"

namespace hearthkin {

TtsAudio make_tts_audio(std::span<const std::uint8_t> bytes) {
  return TtsAudio{base64_encode(bytes), tts_audio_mime};
}

nlohmann::ordered_json to_json(const TtsAudio& audio) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["audio_base64"] = audio.audio_base64;
  out["mime_type"] = audio.mime_type;
  return out;
}

}  // namespace hearthkin

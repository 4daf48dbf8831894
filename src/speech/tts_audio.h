#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace hearthkin {

// Whatever the engine or tool produced, the page is told it is WAVE audio.
inline constexpr const char* tts_audio_mime = "audio/wav";

// The answer of generate_tts_audio: the audio as standard padded Base64 and its type.
struct TtsAudio {
  std::string audio_base64;
  std::string mime_type;
};

TtsAudio make_tts_audio(std::span<const std::uint8_t> bytes);

// {"audio_base64": ..., "mime_type": ...}, members in that order.
nlohmann::ordered_json to_json(const TtsAudio& audio);

}  // namespace hearthkin

#pragma once

#include <optional>
#include <string>

#include "config/perchling_config.h"
#include "core/result.h"
#include "speech/tts_audio.h"

namespace hearthkin {

class AppHandle;
class HttpClient;

// Speech audio for the text: from the VOICEVOX engine, with its voice shifted by the
// emotion, when the engine setting is exactly "voicevox"; otherwise from the system speech
// tool. The text is used exactly as given.
Result<TtsAudio, std::string> synthesize_speech(const AppHandle& app, const TtsConfig& tts,
                                                HttpClient& client, const std::string& text,
                                                const std::optional<std::string>& emotion);

}  // namespace hearthkin

#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "speech/tts_audio.h"

namespace hearthkin {

class AppHandle;
struct AppState;

// Speech audio for the text: from the VOICEVOX engine, with its voice shifted by the
// emotion, when the engine setting is exactly "voicevox"; otherwise from the system speech
// tool. The text is used exactly as given.
Result<TtsAudio, std::string> generate_tts_audio(const AppHandle& app, AppState& state,
                                                 const std::string& text,
                                                 const std::optional<std::string>& emotion);

}  // namespace hearthkin

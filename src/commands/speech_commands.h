#pragma once

#include <optional>
#include <string>

#include "app/app_state.h"
#include "core/app_handle.h"
#include "core/result.h"
#include "speech/tts_audio.h"

namespace hearthkin {

// The speech commands on the running state: each copies the configuration first.

// Speaks the text aloud through the system speech tool, replacing the utterance that runs.
Result<void, std::string> speak_text(AppState& state, const std::string& text);
// Stops the running utterance, if any.
Result<void, std::string> stop_speaking(AppState& state);
// Speech audio for the text from the configured engine.
Result<TtsAudio, std::string> generate_tts_audio(const AppHandle& app, AppState& state,
                                                 const std::string& text,
                                                 const std::optional<std::string>& emotion);

}  // namespace hearthkin

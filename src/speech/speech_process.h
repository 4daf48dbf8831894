#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace hearthkin {

struct AppState;

// Stops the utterance whose id the slot holds and empties the slot. `kill` runs only while
// that child is still running; its start failure and exit status are ignored.
// The caller holds the slot's lock.
void stop_speech_process(std::optional<std::uint32_t>& slot);

// Speaks the text aloud through `say` with the configured voice and rate, replacing the
// utterance that runs; does not wait for it. The tool is reaped, and the slot emptied, as
// soon as it ends by itself, so `state` must outlive the utterance.
Result<void, std::string> speak_text(AppState& state, const std::string& text);

// Stops the running utterance, if any.
Result<void, std::string> stop_speaking(AppState& state);

}  // namespace hearthkin

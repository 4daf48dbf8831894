#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/perchling_config.h"
#include "core/poison_lock.h"
#include "core/result.h"

namespace hearthkin {

// The id of the utterance that runs, if any, under its lock.
using SpeechSlot = PoisonLock<std::optional<std::uint32_t>>;

// Stops the utterance whose id the slot holds and empties the slot. `kill` runs only while
// that child is still running; its start failure and exit status are ignored.
// The caller holds the slot's lock.
void stop_speech_process(std::optional<std::uint32_t>& slot);

// Speaks the text aloud through `say` with the configured voice and rate, replacing the
// utterance that runs; does not wait for it. The tool is reaped, and the slot emptied, as
// soon as it ends by itself, so `slot` must outlive the utterance.
Result<void, std::string> speak_with_tool(const TtsConfig& tts, SpeechSlot& slot,
                                          const std::string& text);

// Stops the running utterance, if any.
Result<void, std::string> stop_speech(SpeechSlot& slot);

}  // namespace hearthkin

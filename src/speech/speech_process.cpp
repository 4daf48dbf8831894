#include "speech/speech_process.h"

#include <vector>

#include "speech/child_process.h"
#include "speech/speech_tool_names.h"

namespace hearthkin {

void stop_speech_process(std::optional<std::uint32_t>& slot) {
  std::optional<std::uint32_t> id = slot;
  slot.reset();
  if (!id) {
    return;
  }
  // An ended child is reaped by this check and never signalled: its id may be reused.
  if (!child_still_running(*id)) {
    return;
  }
  auto killed = run_program(kKillTool, {std::to_string(*id)});
  (void)killed;
  reap_when_ended(*id);
}

Result<void, std::string> speak_with_tool(const TtsConfig& tts, SpeechSlot& speech_slot,
                                          const std::string& text) {
  auto slot = speech_slot.lock();
  if (!slot) {
    return fail(std::move(slot).error());
  }
  stop_speech_process(**slot);
  auto started = start_program(
      kSayTool, {"-v", tts.voice, "-r", std::to_string(tts.rate), kEndOfOptions, text});
  if (!started) {
    return fail(std::move(started).error());
  }
  **slot = *started;
  // A tool that ends by itself is reaped at once. Until then its id stays reserved, and
  // the slot is emptied under its lock, so a stop never signals an id that was reused.
  // The slot lives until the process ends, so the watch may hold on to it.
  const std::uint32_t id = *started;
  SpeechSlot* owner = &speech_slot;
  when_child_ends(id, [owner, id] {
    auto held = owner->lock();
    if (!held || **held != id) {
      return;  // stopped or replaced: the stop reaps it
    }
    if (reap_if_ended(id)) {
      **held = std::nullopt;
    }
  });
  return {};
}

Result<void, std::string> stop_speech(SpeechSlot& speech_slot) {
  return speech_slot.lock().transform([](SpeechSlot::Guard slot) { stop_speech_process(*slot); });
}

}  // namespace hearthkin

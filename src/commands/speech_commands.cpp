/*
 * Runs the speech commands against the running state. Each command first takes the configuration
 * from config_snapshot, and a failure there becomes the command's answer before the speech tool or
 * the engine is reached. Only the `tts` part of that copy goes on to the speech layer.
 */
#include "commands/speech_commands.h"

#include <utility>

#include "speech/generate_tts_audio.h"
#include "speech/speech_process.h"

namespace hearthkin {

namespace {

// The answer generate_tts_audio gives when the state holds no HTTP client.
constexpr const char* kNoClient = "http error: no HTTP client";

}  // namespace

Result<void, std::string> speak_text(AppState& state, const std::string& text) {
  // The copy is passed by reference to speak_with_tool along with the state's speech process id,
  // which stop_speaking reads as well.
  return config_snapshot(state).and_then(
      [&](const PerchlingConfig& cfg) { return speak_with_tool(cfg.tts, state.speech_pid, text); });
}

Result<void, std::string> stop_speaking(AppState& state) {
  return stop_speech(state.speech_pid);
}

Result<TtsAudio, std::string> generate_tts_audio(const AppHandle& app, AppState& state,
                                                 const std::string& text,
                                                 const std::optional<std::string>& emotion) {
  return config_snapshot(state).and_then(
      [&](const PerchlingConfig& cfg) -> Result<TtsAudio, std::string> {
        // The client is checked before synthesis, so a missing one ends in kNoClient instead of
        // dereferencing null.
        if (!state.http_client) {
          return fail(std::string(kNoClient));
        }
        return synthesize_speech(app, cfg.tts, *state.http_client, text, emotion);
      });
}

}  // namespace hearthkin

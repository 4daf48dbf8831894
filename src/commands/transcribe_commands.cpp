/*
 * Answers the transcribe command. A failing config_snapshot or a missing HTTP client ends it with
 * an error before transcribe_recording gets the copied configuration, the client, the store and
 * the request.
 */
#include "commands/transcribe_commands.h"

#include <utility>

#include "transcribe/transcribe_audio.h"

namespace hearthkin {

Result<std::string, std::string> transcribe_audio(AppState& state, CredentialStore& store,
                                                  const TranscribeRequest& req) {
  return config_snapshot(state).and_then(
      [&](const PerchlingConfig& cfg) -> Result<std::string, std::string> {
        if (!state.http_client) {
          return fail(std::string("http error: no HTTP client"));
        }
        return transcribe_recording(cfg, *state.http_client, store, req);
      });
}

}  // namespace hearthkin

#pragma once

#include <string>

#include "core/result.h"
#include "transcribe/transcribe_request.h"

namespace hearthkin {

class CredentialStore;
struct AppState;

// The recording's transcript from the chat proxy under the stored credentials, or the
// display text of the first failure.
Result<std::string, std::string> transcribe_audio(AppState& state, CredentialStore& store,
                                                  const TranscribeRequest& req);

}  // namespace hearthkin

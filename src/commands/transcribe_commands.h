#pragma once

#include <string>

#include "account/credential_store.h"
#include "app/app_state.h"
#include "commands/command_row.h"
#include "core/result.h"
#include "transcribe/transcribe_request.h"

namespace hearthkin {

// `req` is read by the request's own reader, whose message becomes the inner one.
template <>
struct Argument<TranscribeRequest> : RecordArgument<TranscribeRequest, parse_transcribe_request> {};

// The recording's transcript from the chat proxy under the stored credentials, with the
// running configuration's proxy address and model.
Result<std::string, std::string> transcribe_audio(AppState& state, CredentialStore& store,
                                                  const TranscribeRequest& req);

}  // namespace hearthkin

#pragma once

#include <string>

#include "config/perchling_config.h"
#include "core/result.h"
#include "transcribe/transcribe_request.h"

namespace hearthkin {

class CredentialStore;
class HttpClient;

// The recording's transcript from the chat proxy under the stored credentials, or the
// display text of the first failure.
// `cfg` is the caller's copy of the running configuration.
Result<std::string, std::string> transcribe_recording(const PerchlingConfig& cfg,
                                                      HttpClient& client, CredentialStore& store,
                                                      const TranscribeRequest& req);

}  // namespace hearthkin

#pragma once

#include <optional>
#include <string>

#include "account/proxy_credentials.h"
#include "core/app_error.h"
#include "transcribe/transcribe_request.h"

namespace hearthkin {

class HttpClient;

// Decodes the recording, uploads it as a three-part form ("model", "file",
// "response_format") to the chat proxy's transcription endpoint under Basic authorization,
// and answers the reply's text trimmed. Without credentials nothing is sent: 401
// "missing proxy credentials".
AppResult<std::string> upload_transcription(const HttpClient& client, const std::string& base,
                                            const std::optional<ProxyCredentials>& credentials,
                                            const std::string& model, const TranscribeRequest& req);

}  // namespace hearthkin

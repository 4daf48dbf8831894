#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/proxy_credentials.h"
#include "chat/chat_records.h"
#include "core/app_error.h"

namespace hearthkin {

class HttpClient;

// Posts the request to "<base>/v1/chat/completions" and answers the first choice's content
// ("" when there is none). Credentials go as Basic; otherwise a key with a non-blank
// character goes as Bearer, unchanged; otherwise nothing is authorised.
AppResult<std::string> post_chat_completion(const HttpClient& client, std::string_view base,
                                            std::string_view key,
                                            const std::optional<ProxyCredentials>& credentials,
                                            const ChatCompletionsRequest& request);

}  // namespace hearthkin

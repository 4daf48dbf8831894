#pragma once

#include <string>
#include <string_view>

#include "account/credential_store.h"
#include "app/app_state.h"
#include "chat/chat_records.h"
#include "core/result.h"
#include "json/json_value.h"

namespace hearthkin {

// One chat turn on the running state: the configuration is copied first, the store and the
// HTTP client are the state's, and the chat proxy's credentials come from `credentials`.
Result<ChatReply, std::string> send_text_message(AppState& state, CredentialStore& credentials,
                                                 std::string_view text);

// The reply as the page receives it: {"assistant_text": ...}.
JsonValue to_json(const ChatReply& reply);

}  // namespace hearthkin

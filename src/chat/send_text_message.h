#pragma once

#include <string>
#include <string_view>

#include "account/credential_store.h"
#include "app/app_state.h"
#include "chat/chat_records.h"
#include "core/result.h"

namespace hearthkin {

// One chat turn: stores the user's text, asks the configured provider with the system
// prompt, the memory value and the session's newest messages, stores and answers the
// trimmed reply. The store lock is taken twice and never held while the request runs.
// The chat proxy's credentials are read from `credentials`.
Result<ChatReply, std::string> send_text_message(AppState& state, CredentialStore& credentials,
                                                 std::string_view text);

}  // namespace hearthkin

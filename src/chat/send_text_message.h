#pragma once

#include <string>
#include <string_view>

#include "account/credential_store.h"
#include "chat/chat_records.h"
#include "config/perchling_config.h"
#include "core/poison_lock.h"
#include "core/result.h"
#include "store/conversation_store.h"

namespace hearthkin {

class HttpClient;

// One chat turn: stores the user's text, asks the configured provider with the system
// prompt, the memory value and the session's newest messages, stores and answers the
// trimmed reply. The store lock is taken twice and never held while the request runs.
// `config` is the caller's copy of the running configuration; the chat proxy's credentials
// are read from `credentials`.
Result<ChatReply, std::string> chat_turn(const PerchlingConfig& config,
                                         PoisonLock<ConversationStore>& conversation,
                                         HttpClient& client, CredentialStore& credentials,
                                         std::string_view text);

}  // namespace hearthkin

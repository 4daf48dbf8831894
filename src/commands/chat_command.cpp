/*
 * One chat turn: read the configuration, check for an HTTP client, then run chat_turn, and shape
 * its reply as JSON for the page.
 */
#include "commands/chat_command.h"

#include <utility>

#include "chat/send_text_message.h"

namespace hearthkin {

Result<ChatReply, std::string> send_text_message(AppState& state, CredentialStore& credentials,
                                                 std::string_view text) {
  // A failed snapshot is returned unchanged, and no HTTP request is made.
  return config_snapshot(state).and_then(
      [&](const PerchlingConfig& cfg) -> Result<ChatReply, std::string> {
        // This check runs only after the snapshot has succeeded, so an unreadable configuration is
        // reported first.
        if (!state.http_client) {
          return fail(std::string("http error: no HTTP client"));
        }
        return chat_turn(cfg, state.store, *state.http_client, credentials, text);
      });
}

JsonValue to_json(const ChatReply& reply) {
  JsonValue answer = JsonValue::object();
  answer["assistant_text"] = reply.assistant_text;
  return answer;
}

}  // namespace hearthkin

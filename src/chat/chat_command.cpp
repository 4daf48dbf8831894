/*
 * Runs the send-text command: it resolves the state and the `text` argument, sends the message
 * with the platform's credential store and wraps the reply text as JSON.
 */
#include "chat/chat_command.h"

#include "account/platform_credential_store.h"
#include "chat/send_text_message.h"
#include "commands/arguments.h"

namespace hearthkin {

CommandAnswer run_send_text_message(const Invoke& invoke, CommandContext& ctx) {
  // Any argument failure is answered at once, before anything is sent.
  auto state = state_argument(ctx, invoke.command);
  if (!state) {
    return fail(std::move(state).error());
  }
  ArgReader args(invoke.command, invoke.payload);
  auto text = args.string("text");
  if (!text) {
    return fail(std::move(text).error());
  }
  auto reply = send_text_message(**state, *platform_credential_store(), *text);
  if (!reply) {
    return fail(std::move(reply).error());
  }
  JsonValue answer = JsonValue::object();
  answer["assistant_text"] = std::move(reply->assistant_text);
  return answer;
}

}  // namespace hearthkin

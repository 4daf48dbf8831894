/*
 * Runs the transcription command. It reads the `state` argument and the `req` argument, parses
 * `req` into a TranscribeRequest, and transcribes it with the platform's credential store. The
 * answer is the transcript as a JSON string. The first failure ends the call and becomes the
 * error.
 */
#include "transcribe/transcribe_commands.h"

#include <utility>

#include "account/platform_credential_store.h"
#include "commands/arguments.h"
#include "transcribe/transcribe_audio.h"

namespace hearthkin {

CommandAnswer run_transcribe_audio(const Invoke& invoke, CommandContext& ctx) {
  auto state = state_argument(ctx, invoke.command);
  if (!state) {
    return fail(std::move(state).error());
  }
  ArgReader args(invoke.command, invoke.payload);
  auto value = args.value("req");
  if (!value) {
    return fail(std::move(value).error());
  }
  // A parse failure goes through `args.error("req", …)`, so the message names the argument as well
  // as giving the reader's text.
  auto req = parse_transcribe_request(**value);
  if (!req) {
    return fail(args.error("req", req.error().text()));
  }
  auto store = platform_credential_store();
  auto text = transcribe_audio(**state, *store, *req);
  if (!text) {
    return fail(std::move(text).error());
  }
  return JsonValue(std::move(text).value());
}

}  // namespace hearthkin

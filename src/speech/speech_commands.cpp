/*
 * Adapts the three speech commands to the command table. Each one resolves the state argument,
 * reads its payload members, calls the speech body and encodes the outcome. Any failure, whether
 * from the state, an argument or the body, is returned unchanged as the command's error text.
 */
#include "speech/speech_commands.h"

#include <utility>

#include "commands/arguments.h"
#include "speech/generate_tts_audio.h"
#include "speech/speech_process.h"

namespace hearthkin {

namespace {

// A body that only succeeds or fails answers JSON null when it succeeds.
CommandAnswer null_or_error(Result<void, std::string> done) {
  if (!done) {
    return fail(std::move(done).error());
  }
  return JsonValue(nullptr);
}

}  // namespace

CommandAnswer run_speak_text(const Invoke& invoke, CommandContext& ctx) {
  auto state = state_argument(ctx, invoke.command);
  if (!state) {
    return fail(std::move(state).error());
  }
  ArgReader args(invoke.command, invoke.payload);
  auto text = args.string("text");
  if (!text) {
    return fail(std::move(text).error());
  }
  return null_or_error(speak_text(**state, *text));
}

CommandAnswer run_stop_speaking(const Invoke& invoke, CommandContext& ctx) {
  auto state = state_argument(ctx, invoke.command);
  if (!state) {
    return fail(std::move(state).error());
  }
  return null_or_error(stop_speaking(**state));
}

CommandAnswer run_generate_tts_audio(const Invoke& invoke, CommandContext& ctx) {
  auto state = state_argument(ctx, invoke.command);
  if (!state) {
    return fail(std::move(state).error());
  }
  ArgReader args(invoke.command, invoke.payload);
  auto text = args.string("text");
  if (!text) {
    return fail(std::move(text).error());
  }
  // The result wraps an optional: the read itself can fail, and a read that succeeds may still
  // hold no emotion, which is passed on as none.
  auto emotion = args.optional_string("emotion");
  if (!emotion) {
    return fail(std::move(emotion).error());
  }
  auto audio = generate_tts_audio(*ctx.app, **state, *text, *emotion);
  if (!audio) {
    return fail(std::move(audio).error());
  }
  return to_json(*audio);
}

}  // namespace hearthkin

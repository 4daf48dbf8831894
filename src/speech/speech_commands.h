#pragma once

#include "commands/invoke.h"

namespace hearthkin {

// The command-table entries: take the arguments in table order, run the body, encode
// its answer.
CommandAnswer run_speak_text(const Invoke& invoke, CommandContext& ctx);
CommandAnswer run_stop_speaking(const Invoke& invoke, CommandContext& ctx);
CommandAnswer run_generate_tts_audio(const Invoke& invoke, CommandContext& ctx);

}  // namespace hearthkin

#pragma once

#include "commands/invoke.h"

namespace hearthkin {

// The command-table entry: takes `state` and `req`, uses the platform's credential store,
// and answers the transcript as a JSON string.
CommandAnswer run_transcribe_audio(const Invoke& invoke, CommandContext& ctx);

}  // namespace hearthkin

#pragma once

#include "commands/invoke.h"

namespace hearthkin {

// Takes `state` and `text` for the command table and answers {"assistant_text": ...};
// the chat proxy's credentials come from the platform's store.
CommandAnswer run_send_text_message(const Invoke& invoke, CommandContext& ctx);

}  // namespace hearthkin

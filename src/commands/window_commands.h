#pragma once

#include "commands/invoke.h"

namespace hearthkin {

// The window-placement commands: ask the calling window for the flag, answer null.
CommandAnswer set_always_on_top(WindowHandle& window, bool on);
CommandAnswer set_always_on_bottom(WindowHandle& window, bool on);

CommandAnswer run_set_always_on_top(const Invoke& invoke, CommandContext& ctx);
CommandAnswer run_set_always_on_bottom(const Invoke& invoke, CommandContext& ctx);

}  // namespace hearthkin

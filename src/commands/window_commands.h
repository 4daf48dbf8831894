#pragma once

#include <string>

#include "commands/invoke.h"

namespace hearthkin {

// The window-placement commands: ask the calling window for the flag; null once it is set.
Result<void, std::string> set_always_on_top(WindowHandle& window, bool on);
Result<void, std::string> set_always_on_bottom(WindowHandle& window, bool on);

}  // namespace hearthkin

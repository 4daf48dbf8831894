/*
 * Passes each window-placement flag straight to the calling window, whose answer becomes the
 * command's.
 */
#include "commands/window_commands.h"

namespace hearthkin {

Result<void, std::string> set_always_on_top(WindowHandle& window, bool on) {
  return window.set_always_on_top(on);
}

Result<void, std::string> set_always_on_bottom(WindowHandle& window, bool on) {
  return window.set_always_on_bottom(on);
}

}  // namespace hearthkin

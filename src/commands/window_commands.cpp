#include "commands/window_commands.h"

#include "commands/arguments.h"

namespace hearthkin {

namespace {

constexpr const char* kNoWindow = "runtime error: the calling window is gone";

CommandAnswer run_placement(const Invoke& invoke, CommandAnswer (*body)(WindowHandle&, bool)) {
  ArgReader args(invoke.command, invoke.payload);
  auto on = args.boolean("on");
  if (!on) {
    return fail(std::move(on).error());
  }
  if (!invoke.window) {
    return fail(std::string(kNoWindow));
  }
  return body(*invoke.window, *on);
}

}  // namespace

CommandAnswer set_always_on_top(WindowHandle& window, bool on) {
  auto done = window.set_always_on_top(on);
  if (!done) {
    return fail(std::move(done).error());
  }
  return JsonValue(nullptr);
}

CommandAnswer set_always_on_bottom(WindowHandle& window, bool on) {
  auto done = window.set_always_on_bottom(on);
  if (!done) {
    return fail(std::move(done).error());
  }
  return JsonValue(nullptr);
}

CommandAnswer run_set_always_on_top(const Invoke& invoke, CommandContext&) {
  return run_placement(invoke, set_always_on_top);
}

CommandAnswer run_set_always_on_bottom(const Invoke& invoke, CommandContext&) {
  return run_placement(invoke, set_always_on_bottom);
}

}  // namespace hearthkin

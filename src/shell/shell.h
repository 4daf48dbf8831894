#pragma once

#include <memory>
#include <string>

#include "commands/invoke.h"
#include "core/app_handle.h"
#include "core/result.h"
#include "shell/app_context.h"

namespace hearthkin {

// The shell's application handle as the set-up hook sees it.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual const AppHandle& paths() const = 0;
  // Registers the state for the rest of the process; commands borrow it from then on.
  virtual void manage(std::unique_ptr<AppState> state) = 0;
};

// Answers success or the error's display text.
using SetupHook = Result<void, std::string> (*)(ShellApp& app);
using InvokeHandler = bool (*)(Invoke invoke, CommandContext& ctx);

// What the shell is prepared with before it runs.
struct ShellBuilder {
  SetupHook setup = nullptr;
  bool dialog_plugin = false;  // file-open, message and confirm dialogs; alert/confirm replaced
  bool opener_plugin = false;  // open-a-URL, and the link handler in every document
  InvokeHandler invoke_handler = nullptr;
};

// Where start-up stopped.
struct ShellFailure {
  enum class Stage { Run, Window, Setup };
  Stage stage;
  std::string text;
};

// Creates the event loop, the window and its web view, calls the set-up hook once, loads the
// page and runs the loop on the calling thread. Answers the loop's exit code once the window
// has closed, or where start-up failed.
Result<int, ShellFailure> run_shell(const ShellBuilder& builder, const AppContext& context);

}  // namespace hearthkin

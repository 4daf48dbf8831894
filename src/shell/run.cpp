/*
 * Starts the program: fixes the web-process environment, prepares the shell builder with the
 * set-up hook, both plug-ins and the command handler, builds the generated application context on
 * a thread with an 8 MiB stack, then runs the shell. Each start-up failure is written to standard
 * error with a stage-specific prefix and ends in exit code 101.
 */
#include "shell/run.h"

#include <cstdio>
#include <optional>
#include <string>

#include "app/build_app_state.h"
#include "commands/command_table.h"
#include "shell/stack_thread.h"
#include "shell/web_process_environment.h"

namespace hearthkin {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartupFailureExit = 101;

// Flushing puts the text out before the caller returns the exit code.
int startup_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return kStartupFailureExit;
}

}  // namespace

Result<void, std::string> setup_app(ShellApp& app) {
  auto state = build_app_state(app.paths());
  if (!state) {
    return fail(error_message(state.error()));
  }
  // manage takes ownership of the built state.
  app.manage(std::move(state).value());
  return {};
}

int run() {
  // Environment first: no thread may read it while it changes.
  choose_web_process_environment();
  ShellBuilder builder;
  builder.setup = setup_app;
  builder.dialog_plugin = true;
  builder.opener_plugin = true;
  builder.invoke_handler = invoke_handler;

  std::optional<Result<AppContext, std::string>> context;
  // run_on_thread_with_stack joins the thread, so context is filled, or left empty, by the time
  // started is checked.
  auto started =
      run_on_thread_with_stack(kContextStackBytes, [&context] { context = build_app_context(); });
  if (!started) {
    return startup_failure("unable to create thread with 8MiB stack: " + started.error());
  }
  if (!context || !*context) {
    return startup_failure("failed to create the generated application context: " +
                           (context ? context->error() : std::string("no context was built")));
  }

  auto outcome = run_shell(builder, context->value());
  if (!outcome) {
    const ShellFailure& failure = outcome.error();
    switch (failure.stage) {
      case ShellFailure::Stage::Run:
        return startup_failure("error while running the Hearthkin application: " + failure.text);
      case ShellFailure::Stage::Window:
        return startup_failure(failure.text);
      case ShellFailure::Stage::Setup:
        return startup_failure("Failed to setup app: error encountered during setup hook: " +
                               failure.text);
    }
  }
  return *outcome;
}

}  // namespace hearthkin

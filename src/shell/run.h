#pragma once

#include "core/result.h"
#include "shell/shell.h"

namespace hearthkin {

// The road from the program's entry to the running event loop. Answers the exit code:
// the loop's, or 101 after a start-up failure has been written to standard error.
int run();

// The set-up hook: builds the application state and registers it with the shell.
Result<void, std::string> setup_app(ShellApp& app);

}  // namespace hearthkin

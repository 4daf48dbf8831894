#pragma once

#include "app/app_state.h"
#include "commands/invoke.h"
#include "config/perchling_config.h"
#include "core/app_handle.h"

namespace hearthkin {

// The running record as its compact JSON, copied under the configuration lock.
CommandAnswer get_config(AppState& state);

// Writes the file first and replaces the running record only when that succeeded.
CommandAnswer save_config(const AppHandle& app, AppState& state, PerchlingConfig cfg);

CommandAnswer run_get_config(const Invoke& invoke, CommandContext& ctx);
CommandAnswer run_save_config(const Invoke& invoke, CommandContext& ctx);

// save_config as the table runs it: the argument is read and checked on the calling
// thread, the file is written by the context's config writer (on the calling thread when
// there is none), and the answer, null once the file is on disk and the record replaced,
// comes when the write is done.
void hand_over_save_config(Invoke invoke, CommandContext& ctx);

}  // namespace hearthkin

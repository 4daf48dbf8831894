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

}  // namespace hearthkin

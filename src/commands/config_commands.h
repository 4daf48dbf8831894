#pragma once

#include "app/app_state.h"
#include "commands/command_row.h"
#include "commands/invoke.h"
#include "config/config_json.h"
#include "config/perchling_config.h"
#include "core/app_handle.h"

namespace hearthkin {

// `cfg` is read by the configuration's own reader, whose message becomes the inner one.
template <>
struct Argument<PerchlingConfig> : RecordArgument<PerchlingConfig, parse_config_argument> {};

// The running record as its compact JSON, copied under the configuration lock.
CommandAnswer get_config(AppState& state);

// Writes the file first and replaces the running record only when that succeeded.
CommandAnswer save_config(const AppHandle& app, AppState& state, PerchlingConfig cfg);

// save_config as the table runs it: the argument is read and checked on the calling
// thread, the file is written by the context's config writer (on the calling thread when
// there is none), and the answer, null once the file is on disk and the record replaced,
// comes when the write is done.
void hand_over_save_config(Responder respond, CommandContext& ctx, AppState& state,
                           PerchlingConfig cfg);

}  // namespace hearthkin

#pragma once

#include <filesystem>

#include "config/perchling_config.h"
#include "core/app_error.h"
#include "core/app_handle.h"

namespace hearthkin {

// The full path of config.json in the application's data folder ("unknown path" as
// `ShellPath` when the folder cannot be resolved).
AppResult<std::filesystem::path> config_path(const AppHandle& app);

// The start-up load: defaults written when the file cannot be read; otherwise the file is
// read (a failure leaves it untouched), normalised and always written back.
AppResult<PerchlingConfig> load_config(const AppHandle& app);

// The three repairs of a loaded record: a blank or local-development chat-proxy address,
// an interval of 4 minutes or less, a daily maximum of 0 or over 100.
void normalize_loaded_config(PerchlingConfig& cfg);

// Writes the record in the file's form, creating the folder when needed.
AppResult<void> save_config_file(const AppHandle& app, const PerchlingConfig& cfg);

}  // namespace hearthkin

#pragma once

#include <filesystem>

#include "core/app_error.h"
#include "core/result.h"

namespace hearthkin {

// Creates the folder and any missing parents readable by the owner only (0700), since
// they hold the conversation history and the page's data. Folders that exist already are
// left as they are. Fails with `Io` and the system's text.
AppResult<void> create_private_folders(const std::filesystem::path& folder);

// Creates the file if missing, readable and writable by the owner only, and takes group
// and other rights away from one that exists. Anything that cannot be opened as a file
// (a folder in its place, a missing folder) is left for the caller's own open to report.
void make_private_file(const std::filesystem::path& path);

}  // namespace hearthkin

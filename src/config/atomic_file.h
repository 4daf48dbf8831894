#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace hearthkin {

// The whole content of a file; nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Creates the folder and every missing folder above it.
AppResult<void> create_folders(const std::filesystem::path& folder);

// Replaces the file's content through a temporary file in the same folder and a rename, so
// that a crash or a full disk leaves the old content or the new one, never a part of it.
// The file is readable by its owner only; a symbolic link keeps pointing at its target.
AppResult<void> replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace hearthkin

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace hearthkin {

// The current user's folder for a scope variable: "HOME", "DOWNLOAD" or "DESKTOP".
std::optional<std::filesystem::path> user_folder(std::string_view variable);

}  // namespace hearthkin

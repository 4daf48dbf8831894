/*
 * Resolves the per-user data and cache folders from the XDG variables, falls back to fixed folders
 * under HOME, and appends the application identifier to either.
 */
#include "core/app_handle.h"

#include <cstdlib>
#include <string>

#include "core/app_identity.h"

namespace hearthkin {

namespace {

AppResult<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative) {
  // A relative value is invalid by the XDG rules and is ignored.
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    return std::filesystem::path(value) / kIdentifier;
  }
  const char* home = std::getenv("HOME");
  // HOME is used only when absolute. For example, HOME=/h with XDG_CACHE_HOME unset gives
  // /h/.cache/ followed by the identifier.
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / home_relative / kIdentifier;
  }
  return fail(AppError::shell_path("unknown path"));
}

}  // namespace

AppResult<std::filesystem::path> XdgAppHandle::app_data_dir() const {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

AppResult<std::filesystem::path> XdgAppHandle::app_cache_dir() const {
  return xdg_folder("XDG_CACHE_HOME", ".cache");
}

}  // namespace hearthkin

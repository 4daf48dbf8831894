#pragma once

#include <filesystem>

#include "core/app_error.h"

namespace hearthkin {

// What the core needs of the running application: its per-user folders.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Configuration and database folder of the application identifier.
  virtual AppResult<std::filesystem::path> app_data_dir() const = 0;
  // Cache folder of the application identifier.
  virtual AppResult<std::filesystem::path> app_cache_dir() const = 0;
};

// XDG base directories: $XDG_DATA_HOME or ~/.local/share, $XDG_CACHE_HOME or ~/.cache,
// each with the identifier as sub-folder. "unknown path" when neither can be resolved.
class XdgAppHandle final : public AppHandle {
 public:
  AppResult<std::filesystem::path> app_data_dir() const override;
  AppResult<std::filesystem::path> app_cache_dir() const override;
};

}  // namespace hearthkin

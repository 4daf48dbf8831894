#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_handle.h"

namespace hearthkin {

// An application handle whose cache folder is a given path, or none at all.
class FolderAppHandle final : public AppHandle {
 public:
  explicit FolderAppHandle(std::filesystem::path cache, bool resolvable = true)
      : cache_(std::move(cache)), resolvable_(resolvable) {}
  AppResult<std::filesystem::path> app_data_dir() const override { return cache_; }
  AppResult<std::filesystem::path> app_cache_dir() const override {
    if (!resolvable_) {
      return fail(AppError::shell_path("unknown path"));
    }
    return cache_;
  }

 private:
  std::filesystem::path cache_;
  bool resolvable_;
};

// Puts the stand-in `say`, `afconvert` and `kill` first on the search path and records
// every call they get. Each test runs in a fresh temporary folder.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Only these stand-ins are on the search path, nothing else.
  void use_only_tools(const std::vector<std::string>& names);
  // Every call the stand-ins recorded, in order: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;
  // calls(), once at least `count` have been recorded (a started tool records on its own).
  std::vector<std::vector<std::string>> calls_when(std::size_t count) const;
  // The names of the files in `folder`.
  static std::vector<std::string> files_in(const std::filesystem::path& folder);

  std::filesystem::path root_;
  std::filesystem::path cache_;

 private:
  std::string saved_path_;
};

// Waits, bounded, until the process is gone or has ended and only waits to be reaped.
bool process_has_ended(int pid);

}  // namespace hearthkin

#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/app_handle.h"

namespace hearthkin::config_testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "hearthkin-config-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The application's data folder is a given folder, or cannot be resolved at all.
class FolderAppHandle final : public AppHandle {
 public:
  explicit FolderAppHandle(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  AppResult<fs::path> app_data_dir() const override {
    if (data_dir_.empty())
      return fail(AppError::shell_path("unknown path"));
    return data_dir_;
  }
  AppResult<fs::path> app_cache_dir() const override {
    return fail(AppError::shell_path("unknown path"));
  }

 private:
  fs::path data_dir_;
};

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every name in the folder, to see that no temporary file is left behind.
inline std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes larger than `bytes` fail with EFBIG while it lives: a full disk, also for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

// Makes a folder refuse new entries: by its mode bits, or for root (whom mode bits do not
// stop) by the file system's immutable flag. False when neither is possible here.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    if (geteuid() != 0) {
      active_ = chmod(folder_.c_str(), 0555) == 0;
      by_mode_ = true;
      return;
    }
    active_ = set_immutable(true);
  }
  ~ReadOnlyFolder() {
    if (!active_)
      return;
    if (by_mode_) {
      chmod(folder_.c_str(), 0755);
    } else {
      set_immutable(false);
    }
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool active() const { return active_; }

 private:
  bool set_immutable(bool on) {
    int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
      return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
  }

  fs::path folder_;
  bool active_ = false;
  bool by_mode_ = false;
};

}  // namespace hearthkin::config_testing

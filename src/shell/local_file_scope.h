#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hearthkin {

// Why a local-file request is not answered.
enum class LocalFileRefusal {
  NotAbsolute,   // the URL does not carry an absolute path
  NotFound,      // nothing there, or it cannot be resolved
  OutsideScope,  // its real path lies under none of the scope's folders
  NotAFile,      // a folder or a device, not a regular file
  Unreadable,
};

// A file of the scope, opened for reading. The descriptor is owned: closed on destruction
// unless taken.
class OpenedFile {
 public:
  OpenedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;
  ~OpenedFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller.
  int release();

 private:
  int fd_;
  std::uint64_t size_;
};

// The folders whose files the page may read through the local-file scheme, each kept as its
// real path so that the test compares real paths on both sides.
class LocalFileScope {
 public:
  // Folders that cannot be resolved are left out.
  explicit LocalFileScope(const std::vector<std::filesystem::path>& folders);

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

  // Resolves the path (symbolic links and "..", as realpath does) and answers the real path of
  // a regular file inside the scope.
  Result<std::filesystem::path, LocalFileRefusal> resolve(std::string_view path) const;

  // Opens the file for a path that resolve() accepts. The scope is checked again on the
  // opened descriptor itself, beneath the scope's folder and without following any link,
  // so that a link or folder swapped in after the check cannot lead outside.
  Result<OpenedFile, LocalFileRefusal> open(std::string_view path) const;

  // The file's bytes, for a path that resolve() accepts.
  Result<std::string, LocalFileRefusal> read(std::string_view path) const;

 private:
  bool contains(const std::filesystem::path& real) const;

  std::vector<std::filesystem::path> roots_;
};

// Turns scope patterns ("$HOME/**": any depth below the folder the variable names) into
// folders; a pattern whose variable has no folder, or of another form, gives none.
using FolderLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;
std::vector<std::filesystem::path> expand_scope_patterns(
    const std::vector<std::string_view>& patterns, const FolderLookup& lookup);

// The local path that a local-file URL carries: its path, without the leading "/",
// percent-decoded ("hearthkin-file://localhost/%2Fhome%2Fa.vrm" gives "/home/a.vrm").
std::string local_file_path_from_uri(std::string_view uri);

// The status and reason a refusal is answered with.
int refusal_status(LocalFileRefusal refusal);
std::string refusal_text(LocalFileRefusal refusal);

}  // namespace hearthkin

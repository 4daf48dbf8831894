/*
 * Creates owner-only folders and files. The folder walk finds which path components are missing,
 * and the file step creates one file or narrows its mode.
 */
#include "core/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace hearthkin {

AppResult<void> create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks upward until it reaches an existing component. A relative path stops at its empty
  // parent, and the root stops on itself.
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    if (std::filesystem::exists(at, ec)) {
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(AppError::io(std::generic_category().message(errno)));
    }
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail(AppError::io(std::generic_category().message(ENOTDIR)));
  }
  return {};
}

void make_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link in the last component, and O_NONBLOCK keeps a FIFO in its
  // place from blocking the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    ::fchmod(fd, info.st_mode & 0700);
  }
  ::close(fd);
}

}  // namespace hearthkin

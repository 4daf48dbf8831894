#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/private_folder.h"
#include "core/uuid.h"

namespace hearthkin {

namespace {

AppError io_error(int error) {
  return AppError::io(std::generic_category().message(error));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a full disk on some file systems) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file a write should replace: the target of a symbolic link, else the path itself.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    auto target = std::filesystem::weakly_canonical(path, ec);
    if (!ec)
      return target;
  }
  return path;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

AppResult<void> create_folders(const std::filesystem::path& folder) {
  return create_private_folders(folder);
}

AppResult<void> replace_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path target = write_target(path);
  // The rename only needs the folder to be writable; a file made read-only stays as it is,
  // as it would with a write in place. The owner's write bit decides, also for root.
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 &&
      ((info.st_mode & S_IWUSR) == 0 || ::access(target.c_str(), W_OK) != 0)) {
    return fail(io_error(EACCES));
  }
  auto suffix = new_uuid_v4();
  if (!suffix)
    return fail(std::move(suffix).error());
  const std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + "." + *suffix + ".tmp");

  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return fail(io_error(errno));
  auto abandon = [&](int error) -> AppResult<void> {
    ::unlink(temporary.c_str());
    return fail(io_error(error));
  };
  if (!write_all(fd.get(), content))
    return abandon(errno);
  if (::fsync(fd.get()) != 0)
    return abandon(errno);
  if (fd.close() != 0)
    return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return abandon(errno);

  // The rename itself survives a crash only once the folder is on disk; a failure here
  // leaves a complete file either way.
  FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0)
    ::fsync(folder.get());
  return {};
}

}  // namespace hearthkin

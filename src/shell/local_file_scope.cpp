#include "shell/local_file_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "shell/uri_text.h"

namespace hearthkin {

namespace fs = std::filesystem;

LocalFileScope::LocalFileScope(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // Empty and relative folders are skipped, so the scope never depends on the working directory.
    if (folder.empty() || !folder.is_absolute()) {
      continue;
    }
    fs::path real = fs::canonical(folder, ec);
    if (!ec && fs::is_directory(real, ec)) {
      roots_.push_back(real);
    }
  }
}

bool LocalFileScope::contains(const fs::path& real) const {
  for (const fs::path& root : roots_) {
    // Component-wise, so "/home/ann" never admits "/home/anne/...".
    auto [root_end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    // mismatch reaching root.end() means every component of the root begins the path; a path equal
    // to a root is admitted too.
    if (root_end == root.end()) {
      return true;
    }
  }
  return false;
}

Result<fs::path, LocalFileRefusal> LocalFileScope::resolve(std::string_view path) const {
  fs::path requested{std::string(path)};
  if (path.empty() || !requested.is_absolute()) {
    return fail(LocalFileRefusal::NotAbsolute);
  }
  std::error_code ec;
  fs::path real = fs::canonical(requested, ec);
  // canonical fails when any part of the path is missing or cannot be resolved.
  if (ec) {
    // Tell "missing" only inside the scope, so nothing is learnt about other folders.
    fs::path weak = fs::weakly_canonical(requested, ec);
    // weakly_canonical resolves only the part of the path that exists. A missing "/home/ann/x.vrm"
    // under root "/home/ann" gives NotFound, while a missing file under any other folder gives
    // OutsideScope.
    return fail(!ec && contains(weak) ? LocalFileRefusal::NotFound
                                      : LocalFileRefusal::OutsideScope);
  }
  if (!contains(real)) {
    return fail(LocalFileRefusal::OutsideScope);
  }
  if (!fs::is_regular_file(real, ec)) {
    return fail(LocalFileRefusal::NotAFile);
  }
  return real;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int OpenedFile::release() {
  return std::exchange(fd_, -1);
}

namespace {

// Opens `relative` beneath the folder without following any symbolic link on the way.
int open_beneath(const fs::path& root, const fs::path& relative) {
  int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return -1;
  }
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // RESOLVE_BENEATH refuses any lookup that would leave the folder, whether through ".." or an
  // absolute link.
  int fd = static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
  // close() may overwrite errno, and open() tests errno for ENOSYS and ENOENT afterwards.
  int error = errno;
  ::close(folder);
  errno = error;
  return fd;
}

}  // namespace

Result<OpenedFile, LocalFileRefusal> LocalFileScope::open(std::string_view path) const {
  // A NUL would end the path early at the system call: the file asked for is not the one
  // that would be opened.
  if (path.find('\0') != std::string_view::npos) {
    return fail(LocalFileRefusal::OutsideScope);
  }
  auto real = resolve(path);
  if (!real) {
    return fail(real.error());
  }
  int fd = -1;
  // Only the first root that contains the real path is tried; the break leaves the loop whether
  // the open succeeded or not.
  for (const fs::path& root : roots_) {
    auto [root_end, _] = std::mismatch(root.begin(), root.end(), real->begin(), real->end());
    if (root_end != root.end()) {
      continue;
    }
    fs::path relative = real->lexically_relative(root);
    fd = open_beneath(root, relative.empty() ? fs::path(".") : relative);
    if (fd < 0 && errno == ENOSYS) {
      // Kernels before 5.6: the real path has no link in it, and the last part may not be
      // one either; the descriptor's own path is checked below.
      fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    }
    break;
  }
  if (fd < 0) {
    // The errno of the failed open decides between NotFound and Unreadable.
    return fail(errno == ENOENT ? LocalFileRefusal::NotFound : LocalFileRefusal::Unreadable);
  }
  // From here the descriptor is owned by file, so each refusal below closes it.
  OpenedFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(LocalFileRefusal::Unreadable);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(LocalFileRefusal::NotAFile);
  }
  std::error_code ec;
  // The /proc link names the file the kernel actually opened, which is checked against the roots
  // once more.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !contains(opened)) {
    return fail(LocalFileRefusal::OutsideScope);
  }
  // Reads block from here on; the flag only kept a FIFO swapped in from stalling the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The size is the one fstat saw at open time.
  return OpenedFile(file.release(), static_cast<std::uint64_t>(info.st_size));
}

Result<std::string, LocalFileRefusal> LocalFileScope::read(std::string_view path) const {
  auto file = open(path);
  if (!file) {
    return fail(file.error());
  }
  std::string bytes;
  char buffer[65536];
  // Reads are retried on EINTR; a read returning zero ends the file and returns the bytes gathered
  // so far.
  for (;;) {
    ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(LocalFileRefusal::Unreadable);
    }
    if (n == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<fs::path> expand_scope_patterns(const std::vector<std::string_view>& patterns,
                                            const FolderLookup& lookup) {
  constexpr std::string_view kAnyDepth = "/**";
  std::vector<fs::path> folders;
  for (std::string_view pattern : patterns) {
    if (pattern.size() <= kAnyDepth.size() + 1 || pattern.front() != '$' ||
        pattern.substr(pattern.size() - kAnyDepth.size()) != kAnyDepth) {
      continue;
    }
    std::string_view variable = pattern.substr(1, pattern.size() - 1 - kAnyDepth.size());
    if (auto folder = lookup(variable)) {
      folders.push_back(*folder);
    }
  }
  return folders;
}

std::string local_file_path_from_uri(std::string_view uri) {
  std::string path = uri_path(uri);
  std::string_view encoded = path;
  // Only one leading slash is removed, and decoding comes after, so an encoded "%2F" becomes the
  // path's own leading slash.
  if (!encoded.empty() && encoded.front() == '/') {
    encoded.remove_prefix(1);
  }
  return percent_decode(encoded);
}

int refusal_status(LocalFileRefusal refusal) {
  switch (refusal) {
    case LocalFileRefusal::NotAbsolute:
      return 400;
    case LocalFileRefusal::NotFound:
      return 404;
    case LocalFileRefusal::OutsideScope:
    case LocalFileRefusal::NotAFile:
      return 403;
    case LocalFileRefusal::Unreadable:
      return 500;
  }
  // Reached only for a value outside the enum's named cases.
  return 500;
}

std::string refusal_text(LocalFileRefusal refusal) {
  switch (refusal) {
    case LocalFileRefusal::NotAbsolute:
      return "not an absolute path";
    case LocalFileRefusal::NotFound:
      return "file not found";
    case LocalFileRefusal::OutsideScope:
      return "path outside the allowed scope";
    case LocalFileRefusal::NotAFile:
      return "not a regular file";
    case LocalFileRefusal::Unreadable:
      return "file cannot be read";
  }
  return "refused";
}

}  // namespace hearthkin

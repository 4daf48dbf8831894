/*
 * Loads the key for registration code hashes from a file, creating the file on first use.
 * load_code_key reads the file first; only when it is absent does it make the folder, take the key
 * from first_key and publish it by writing a temporary file and hard-linking it into place. When
 * the link finds a file already there, the file is read again, so every caller ends with the
 * file's key rather than its own.
 */
#include "proxy/accounts/code_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "proxy/core/secrets.h"

namespace hearthkin::proxy {
namespace {

constexpr std::size_t key_digits = 64;

std::string system_message(const std::string& what, const std::string& path, int error) {
  return "code key file " + path + ": " + what + ": " + std::strerror(error);
}

bool is_key(const std::string& text) {
  if (text.size() != key_digits)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// The key in the file; none when there is no file.
Result<std::optional<std::string>, std::string> read_key(const std::string& path) {
  // O_NOFOLLOW makes open fail on a symbolic link at path; ENOENT is the only error treated as
  // there being no file yet.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::optional<std::string>();
    return fail(system_message("cannot open", path, errno));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return fail("code key file " + path + ": not a regular file");
  }
  // 077 masks the group and other permission bits, so a 0640 file is refused while 0600 or 0400
  // passes.
  if ((status.st_mode & 077) != 0) {
    ::close(fd);
    return fail("code key file " + path + ": readable by others; make it owner-only (chmod 600)");
  }
  std::array<char, 256> buffer{};
  // A single read of at most 256 bytes; a longer file is cut short and then fails the length
  // check. errno is saved before close can change it.
  ssize_t size = ::read(fd, buffer.data(), buffer.size());
  int read_error = errno;
  ::close(fd);
  if (size < 0)
    return fail(system_message("cannot read", path, read_error));
  std::string text(buffer.data(), static_cast<std::size_t>(size));
  // Trailing newlines and carriage returns are dropped, so digits followed by "\r\n" pass while a
  // leading space fails.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (!is_key(text))
    return fail("code key file " + path + ": not a key of " + std::to_string(key_digits) +
                " hexadecimal digits");
  return std::optional<std::string>(text);
}

// Publishes the key under `path` unless a file is there already: false then.
Result<bool, std::string> publish_key(const std::string& path, const std::string& key) {
  // The suffix gives each caller its own temporary name; O_EXCL refuses to reuse an existing one.
  std::string temporary = path + ".new-" + new_secret_key().substr(0, 12);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(system_message("cannot create", temporary, errno));
  std::string text = key + "\n";
  // fsync runs before linking, so the published name is only given to a file whose contents were
  // flushed.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  int write_error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(system_message("cannot write", temporary, write_error));
  }
  // link() never replaces: of several instances starting together, one file wins whole.
  int linked = ::link(temporary.c_str(), path.c_str());
  int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0)
    return true;
  if (link_error == EEXIST)
    return false;
  return fail(system_message("cannot create", path, link_error));
}

}  // namespace

Result<std::string, std::string> load_code_key(
    const std::string& path, const std::function<StoreResult<std::string>()>& first_key) {
  if (path.empty())
    return fail(std::string("no code key file is set"));
  auto existing = read_key(path);
  if (!existing)
    return fail(existing.error());
  if (existing->has_value())
    return **existing;

  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
      return fail("code key file " + path + ": cannot create its folder: " + error.message());
  }
  auto key = first_key();
  if (!key)
    return fail("code key file " + path + ": the database's key: " + key.error().message);
  if (!is_key(*key))
    return fail("code key file " + path + ": the database's key has an unexpected form");
  auto published = publish_key(path, *key);
  if (!published)
    return fail(published.error());
  if (*published)
    return *key;
  // Another caller linked first: its key is used, even when it differs from first_key's.
  auto winner = read_key(path);
  if (!winner)
    return fail(winner.error());
  if (!winner->has_value())
    return fail("code key file " + path + ": vanished while it was being made");
  return **winner;
}

}  // namespace hearthkin::proxy

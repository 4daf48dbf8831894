#include "shell/local_file_scope.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "shell/uri_text.h"

namespace hearthkin {

namespace fs = std::filesystem;

LocalFileScope::LocalFileScope(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    std::error_code ec;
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
  if (ec) {
    // Tell "missing" only inside the scope, so nothing is learnt about other folders.
    fs::path weak = fs::weakly_canonical(requested, ec);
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

Result<std::string, LocalFileRefusal> LocalFileScope::read(std::string_view path) const {
  auto real = resolve(path);
  if (!real) {
    return fail(real.error());
  }
  // The real path has no symbolic link left in it, so what is opened is what was checked.
  std::ifstream in(*real, std::ios::binary);
  if (!in) {
    return fail(LocalFileRefusal::Unreadable);
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return fail(LocalFileRefusal::Unreadable);
  }
  return bytes;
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
  std::string_view path = uri_path(uri);
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return percent_decode(path);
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

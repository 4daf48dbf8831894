#include "proxy/open_storage.h"

#include <filesystem>
#include <system_error>

#include "proxy/postgres_storage.h"
#include "proxy/sqlite_storage.h"

namespace hearthkin::proxy {

StoreResult<std::unique_ptr<Storage>> open_storage(const std::string& url) {
  if (url.starts_with("sqlite://")) {
    std::string path = url.substr(9);
    std::string file = path.substr(0, path.find('?'));
    std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (!folder.empty()) {
      std::error_code ignored;
      // Errors here are ignored and the open is tried regardless.
      std::filesystem::create_directories(folder, ignored);
    }
    auto opened = SqliteStorage::open(path);
    if (!opened)
      return fail(opened.error());
    return std::unique_ptr<Storage>(std::move(*opened));
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    auto opened = PostgresStorage::open(url);
    if (!opened)
      return fail(opened.error());
    return std::unique_ptr<Storage>(std::move(*opened));
  }
  return fail(StoreError{StoreError::Kind::Failed, "unknown database address"});
}

}  // namespace hearthkin::proxy

#include "proxy/storage/open_storage.h"

#include <filesystem>
#include <system_error>

#include "proxy/storage/postgres_storage.h"
#include "proxy/storage/sqlite_storage.h"

namespace hearthkin::proxy {
namespace {

template <class S>
std::unique_ptr<Storage> as_storage(std::unique_ptr<S> storage) {
  return storage;
}

}  // namespace

StoreResult<std::unique_ptr<Storage>> open_storage(const std::string& url) {
  if (url.starts_with("sqlite://")) {
    std::string path = url.substr(9);
    std::string file = path.substr(0, path.find('?'));
    std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
    }
    return SqliteStorage::open(path).transform(as_storage<SqliteStorage>);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return PostgresStorage::open(url).transform(as_storage<PostgresStorage>);
  }
  return fail(StoreError{StoreError::Kind::Failed, "unknown database address"});
}

}  // namespace hearthkin::proxy

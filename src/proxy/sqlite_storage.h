#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "proxy/storage.h"

struct sqlite3;

namespace hearthkin::proxy {

// The embedded engine: one connection in WAL mode, used by one thread at a time.
// Other processes may share the file; a lock they hold is waited for up to 5 s.
class SqliteStorage final : public Storage {
 public:
  // `path` may carry SQLite URI parameters after "?" (mode=ro, for one).
  static StoreResult<std::unique_ptr<SqliteStorage>> open(const std::string& path);
  ~SqliteStorage() override;

  StoreResult<std::optional<AccountRecord>> account_by_id(std::string_view id) override;
  StoreResult<std::optional<AccountRecord>> account_by_email(std::string_view email) override;
  StoreResult<void> put_code(std::string_view email, std::string_view code_hash,
                             std::int64_t expires_at) override;
  StoreResult<void> drop_code(std::string_view email) override;
  StoreResult<std::optional<CodeTry>> count_code_try(std::string_view email, std::int64_t now,
                                                     int max_tries) override;
  StoreResult<CreateOutcome> create_account(const AccountRecord& account,
                                            std::string_view code_hash, std::int64_t now) override;
  StoreResult<std::optional<std::int64_t>> take_from_counter(std::string_view key,
                                                             std::string_view period,
                                                             std::int64_t limit) override;
  StoreResult<void> give_back_to_counter(std::string_view key, std::string_view period) override;
  StoreResult<std::int64_t> counter_value(std::string_view key, std::string_view period) override;
  StoreResult<void> forget_before(std::string_view period, std::int64_t now) override;
  StoreResult<std::string> service_key() override;

 private:
  explicit SqliteStorage(sqlite3* db) : db_(db) {}
  StoreResult<void> migrate();
  StoreResult<std::optional<AccountRecord>> account_where(const char* sql, std::string_view value);

  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace hearthkin::proxy

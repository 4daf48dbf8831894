#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/storage/sqlite_connection.h"
#include "proxy/storage/storage.h"
#include "proxy/storage/wal_checkpointer.h"

namespace hearthkin::proxy {

// The embedded engine in WAL mode: one write connection and a few read connections, so
// that reads never queue behind a write. Other processes may share the file. Each call
// waits at most 5 s in all, for the write connection and then for another process's
// lock, and then answers Busy. The log is checkpointed from a thread of its own.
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
  std::optional<StoreResult<std::optional<std::int64_t>>> take_from_counter_at_once(
      std::string_view key, std::string_view period, std::int64_t limit) override;
  StoreResult<void> give_back_to_counter(std::string_view key, std::string_view period) override;
  StoreResult<std::int64_t> counter_value(std::string_view key, std::string_view period) override;
  StoreResult<void> forget_before(std::string_view period, std::int64_t now) override;
  StoreResult<std::string> service_key() override;
  StoreResult<void> forget_service_key() override;
  StoreResult<std::string> code_key_check(std::string_view proposed) override;
  std::string location() const override;

 private:
  class Lease;
  using Clock = std::chrono::steady_clock;

  SqliteStorage(std::string uri, std::unique_ptr<SqliteConnection> writer)
      : uri_(std::move(uri)), writer_(std::move(writer)) {}
  StoreResult<void> migrate();
  // The write connection, or a read connection, for one call ending at `deadline`.
  StoreResult<Lease> writer(Clock::time_point deadline);
  StoreResult<Lease> reader(Clock::time_point deadline);
  void give_back(std::unique_ptr<SqliteConnection> reader);
  StoreResult<std::optional<AccountRecord>> account_where(std::size_t slot, std::string_view value);
  // The value one statement reads, or else the one another inserts (which answers the row
  // that is there after it: another instance may have been first).
  StoreResult<std::string> stored_value(std::size_t read_slot, std::size_t insert_slot,
                                        std::string_view proposed);

  std::string uri_;
  std::string location_;
  std::timed_mutex writer_mutex_;
  std::unique_ptr<SqliteConnection> writer_;
  std::mutex readers_mutex_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_readers_;
  std::size_t open_readers_ = 0;
  // Last, so that it stops before the connections close.
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace hearthkin::proxy

#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/storage/postgres_connection.h"
#include "proxy/storage/storage.h"

namespace hearthkin::proxy {

// PostgreSQL through libpq: a small pool of connections, so several instances and
// threads share one database, each with its statements prepared once. A connection the
// server dropped (a restart) is replaced, and a statement that cannot have run is sent
// again on a fresh one; a read is sent again in any case, a write never twice. A
// database that cannot be reached answers Unavailable. Locks are waited for up to 5 s.
class PostgresStorage final : public Storage {
 public:
  static StoreResult<std::unique_ptr<PostgresStorage>> open(const std::string& url);
  ~PostgresStorage() override;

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
  StoreResult<void> forget_service_key() override;
  StoreResult<std::string> code_key_check(std::string_view proposed) override;
  std::string location() const override;

 private:
  class Lease;

  explicit PostgresStorage(std::string url) : url_(std::move(url)) {}
  // An idle connection that still looks sound, or a new one.
  StoreResult<std::unique_ptr<PostgresConnection>> acquire();
  void release(std::unique_ptr<PostgresConnection> connection);
  // One prepared statement with text parameters; `read_only` ones may be sent twice.
  StoreResult<PostgresResult> query(std::size_t slot, bool read_only,
                                    std::initializer_list<std::string> params);
  StoreResult<void> migrate();
  StoreResult<std::optional<AccountRecord>> account_where(std::size_t slot, std::string_view value);

  std::string url_;
  std::string location_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PostgresConnection>> idle_;
};

}  // namespace hearthkin::proxy

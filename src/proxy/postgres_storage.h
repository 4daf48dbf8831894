/*
 * Declares the PostgreSQL Storage. An instance can only be made through open, which also brings
 * the schema up to date. The public methods override Storage, and the private url_, mutex_ and
 * idle_ hold the connection pool behind acquire and release.
 */
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/storage.h"

// Forward declarations of libpq's connection and result structs, so this header does not need
// libpq-fe.h.
struct pg_conn;
struct pg_result;

namespace hearthkin::proxy {

// PostgreSQL through libpq: a small pool of connections, so several instances and
// threads share one database. Locks are waited for up to 5 s.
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

  // Public so the implementation file can define it; it holds a connection from acquire and gives
  // it to release.
  class Lease;

 private:
  using QueryResult = std::unique_ptr<pg_result, void (*)(pg_result*)>;

  // Private so every instance passes through open and its migration.
  explicit PostgresStorage(std::string url) : url_(std::move(url)) {}
  StoreResult<pg_conn*> acquire();
  void release(pg_conn* conn, bool healthy);
  // One statement with text parameters on a pooled connection; a failed one is its error.
  StoreResult<QueryResult> query(const char* sql, std::initializer_list<std::string> params);
  StoreResult<void> execute(const char* sql, std::initializer_list<std::string> params);
  StoreResult<void> migrate();
  // Runs a one-parameter account query and reads only the first row.
  StoreResult<std::optional<AccountRecord>> account_where(const char* sql, std::string_view value);

  // Passed to PQconnectdb for each new connection.
  std::string url_;
  // Guards idle_ only; connecting happens outside it.
  std::mutex mutex_;
  // Holds at most 16 connections, none of them inside a transaction.
  std::vector<pg_conn*> idle_;
};

}  // namespace hearthkin::proxy

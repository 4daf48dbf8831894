#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/storage/storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hearthkin::proxy {

StoreError sqlite_error(sqlite3* db, int code);

// A statement borrowed from a connection's cache: bound in order, and reset when it goes
// out of scope, so that a finished read holds no snapshot of the database.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), index_(other.index_) {}
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  SqliteStatement& text(std::string_view value);
  SqliteStatement& integer(std::int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Steps to the end; an error when it yields a row or fails.
  StoreResult<void> run();
  std::string column_text(int column) const;
  std::int64_t column_integer(int column) const;
  StoreError error(int code) const { return sqlite_error(db_, code); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int index_ = 0;
};

// One connection and its prepared statements, used by one thread at a time. Statements
// are named by a slot number the caller chooses, and prepared on their first use.
class SqliteConnection {
 public:
  // `uri` is a "file:" URI; `flags` are sqlite3_open_v2's.
  static StoreResult<std::unique_ptr<SqliteConnection>> open(const std::string& uri, int flags);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* get() const { return db_; }
  bool read_only() const;
  // The cached statement of `slot`, whose text is always `sql`.
  StoreResult<SqliteStatement> statement(std::size_t slot, const char* sql);
  // A statement run once, outside the cache (settings, migrations).
  StoreResult<void> exec(const std::string& sql);
  // The single integer a statement run once answers.
  StoreResult<std::int64_t> integer(const char* sql);
  // Lock waits from here on end at `deadline`.
  void wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::vector<sqlite3_stmt*> cache_;
};

}  // namespace hearthkin::proxy

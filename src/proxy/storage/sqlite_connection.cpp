/*
 * Wraps the SQLite C API for the storage layer: connections that prepare each statement once into
 * a cache slot, statements borrowed from that cache that bind parameters by position and reset
 * when dropped, and the mapping of SQLite result codes onto StoreError kinds. A caller opens a
 * SqliteConnection, asks statement() for a slot, binds with text() and integer() in parameter
 * order, then calls step() or run(). wait_until sets how long later lock waits may block.
 */
#include "proxy/storage/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>

namespace hearthkin::proxy {

StoreError sqlite_error(sqlite3* db, int code) {
  StoreError error;
  // open turns on extended result codes, so the low byte is the primary code: an extended busy
  // code such as SQLITE_BUSY_SNAPSHOT masks down to SQLITE_BUSY and still maps to Busy.
  int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    error.kind = StoreError::Kind::Busy;
  else if (primary == SQLITE_READONLY)
    error.kind = StoreError::Kind::ReadOnly;
  // db is null when sqlite3_open_v2 could not allocate a handle, so the message then comes from
  // the code alone.
  error.message = std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  return error;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr)
    return;
  // Resetting ends the statement, so a finished read stops holding its snapshot. Clearing the
  // bindings leaves nothing behind for the next borrower of the slot.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

SqliteStatement& SqliteStatement::text(std::string_view value) {
  // SQLite parameters count from 1, so the pre-increment binds the first call to index 1.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may die before step().
  sqlite3_bind_text(stmt_, ++index_, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::integer(std::int64_t value) {
  sqlite3_bind_int64(stmt_, ++index_, value);
  return *this;
}

int SqliteStatement::step() {
  return sqlite3_step(stmt_);
}

StoreResult<void> SqliteStatement::run() {
  if (int code = step(); code != SQLITE_DONE)
    return fail(error(code));
  return {};
}

std::string SqliteStatement::column_text(int column) const {
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  // A NULL column comes back as an empty string.
  return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

std::int64_t SqliteStatement::column_integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

StoreResult<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& uri,
                                                                      int flags) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  if (code != SQLITE_OK) {
    StoreError error = sqlite_error(db, code);
    // sqlite3_open_v2 can hand back a handle even when it fails. The error is read from it first,
    // then it is closed.
    sqlite3_close(db);
    return fail(error);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

SqliteConnection::~SqliteConnection() {
  // Cached statements are finalized before the close, because sqlite3_close refuses while
  // statements are still open. Empty slots are null, which sqlite3_finalize ignores.
  for (sqlite3_stmt* stmt : cache_)
    sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

bool SqliteConnection::read_only() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

StoreResult<SqliteStatement> SqliteConnection::statement(std::size_t slot, const char* sql) {
  if (slot >= cache_.size())
    cache_.resize(slot + 1, nullptr);
  if (cache_[slot] == nullptr) {
    // On failure the slot is set back to null, so the next call tries to prepare it again instead
    // of using a broken handle.
    int code = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cache_[slot], nullptr);
    if (code != SQLITE_OK) {
      sqlite3_finalize(cache_[slot]);
      cache_[slot] = nullptr;
      return fail(sqlite_error(db_, code));
    }
  }
  return SqliteStatement(db_, cache_[slot]);
}

StoreResult<void> SqliteConnection::exec(const std::string& sql) {
  int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return fail(sqlite_error(db_, code));
  return {};
}

StoreResult<std::int64_t> SqliteConnection::integer(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int code = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (code == SQLITE_OK)
    code = sqlite3_step(stmt);
  // A statement that yields no row (SQLITE_DONE) also ends here as an error.
  if (code != SQLITE_ROW) {
    StoreError error = sqlite_error(db_, code);
    sqlite3_finalize(stmt);
    return fail(error);
  }
  std::int64_t value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

void SqliteConnection::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The time left is clamped at 0. A passed deadline therefore gives a zero busy timeout, so a
  // locked database answers SQLITE_BUSY at once.
  sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
}

}  // namespace hearthkin::proxy

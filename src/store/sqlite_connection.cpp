/*
 * Wraps a SQLite connection and a prepared statement as move-only owners that close or finalise
 * their handle on destruction. A move leaves the source null, and closing or finalising null is a
 * no-op in SQLite. Every failure becomes an AppError::sqlite carrying the connection's last error
 * message, except column_text's own type and UTF-8 checks. Statements are created only through
 * SqliteConnection::prepare, which is a friend.
 */
#include "store/sqlite_connection.h"

#include <sqlite3.h>

#include <utility>

#include "core/unicode_text.h"

namespace hearthkin {

namespace {

// SQLite waits up to this many milliseconds on a locked database before a call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

AppError connection_error(sqlite3* db) {
  return AppError::sqlite(sqlite3_errmsg(db));
}

// Any type not listed here is SQLITE_TEXT, the only other storage class.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_BLOB:
      return "blob";
    case SQLITE_NULL:
      return "null";
    default:
      return "text";
  }
}

// For example, "column 1 (content)", with "?" when SQLite has no name.
std::string column_label(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + ")";
}

}  // namespace

AppResult<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Without memory for a handle there is no connection to ask for the message.
    AppError error = db != nullptr ? connection_error(db) : AppError::sqlite(sqlite3_errstr(rc));
    // A failed open may still leave a handle, which must be closed. Closing null does nothing.
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  // Owning the handle before the remaining setup means a busy-timeout failure still closes it
  // through the destructor.
  SqliteConnection connection(db);
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    return fail(connection_error(db));
  }
  return connection;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  // The guard keeps a self-move from closing the handle it keeps.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  sqlite3_close_v2(db_);
}

AppResult<void> SqliteConnection::execute_batch(const char* script) {
  if (sqlite3_exec(db_, script, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(connection_error(db_));
  }
  return {};
}

AppResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view need not end in a NUL. Without a tail pointer, only the
  // first statement of the text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(connection_error(db_));
  }
  return SqliteStatement(stmt);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

AppResult<void> SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after binding.
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) {
    return fail(connection_error(sqlite3_db_handle(stmt_)));
  }
  return {};
}

AppResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    return fail(connection_error(sqlite3_db_handle(stmt_)));
  }
  return {};
}

AppResult<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return fail(connection_error(sqlite3_db_handle(stmt_)));
}

AppResult<void> SqliteStatement::execute() {
  // Any row that a statement answers is skipped until SQLITE_DONE.
  for (;;) {
    auto row = step();
    if (!row) {
      return fail(std::move(row).error());
    }
    if (!*row) {
      return {};
    }
  }
}

AppResult<std::string> SqliteStatement::column_text(int column) const {
  // The type is checked first, because sqlite3_column_text would convert numbers and blobs to text
  // instead of failing.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return fail(
        AppError::sqlite(column_label(stmt_, column) + " holds " + type_name(type) + ", not text"));
  }
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  // A TEXT value giving null here means SQLite could not produce it, so the connection's error is
  // reported.
  if (data == nullptr) {
    return fail(connection_error(sqlite3_db_handle(stmt_)));
  }
  // The length comes from sqlite3_column_bytes, read after the text, so embedded NUL bytes are
  // kept.
  std::string text(reinterpret_cast<const char*>(data),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  // The texts go into JSON later, which takes only UTF-8.
  if (!is_valid_utf8(text)) {
    return fail(AppError::sqlite(column_label(stmt_, column) + " holds text that is not UTF-8"));
  }
  return text;
}

}  // namespace hearthkin

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hearthkin {

class SqliteStatement;

// One database connection, held for a single store operation and closed when it goes out
// of scope; an error while closing is ignored.
class SqliteConnection {
 public:
  // Read-write with create, URI names allowed, no per-connection mutex (a connection never
  // leaves its thread), extended result codes and a 5-second busy time-out.
  static AppResult<SqliteConnection> open(const std::filesystem::path& path);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs every statement of the script in turn; rows they answer are ignored.
  AppResult<void> execute_batch(const char* script);
  AppResult<SqliteStatement> prepare(std::string_view sql);

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  sqlite3* db_;
};

// A prepared statement; it must not outlive its connection.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the statement text.
  AppResult<void> bind_text(int index, std::string_view text);
  AppResult<void> bind_int64(int index, std::int64_t value);

  // true when a row is ready to be read, false when the statement has finished.
  AppResult<bool> step();
  // Steps a statement that answers no rows to its end.
  AppResult<void> execute();
  // Only a text value in valid UTF-8 is accepted; anything else fails.
  AppResult<std::string> column_text(int column) const;

 private:
  friend class SqliteConnection;
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  sqlite3_stmt* stmt_;
};

}  // namespace hearthkin

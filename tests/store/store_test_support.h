/*
 * Test helpers that give each store test its own temporary folder, an AppHandle that points the
 * code under test at that folder, and a second SQLite connection for setting up and checking rows
 * without going through the store. RawDatabase sends every statement through prepare, which binds
 * all parameters as text, and reports any SQLite failure as a non-fatal test failure instead of
 * throwing. open_files_under lists this process's open files inside a folder by reading the Linux
 * /proc/self/fd links.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_handle.h"

namespace hearthkin::testing_support {

// A fresh folder under the system temp folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created path afterwards;
    // a std::string is used because the call needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "hearthkin-store-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so that two objects never remove the same folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The application's data folder is a given folder, or cannot be resolved at all.
class FolderAppHandle final : public AppHandle {
 public:
  explicit FolderAppHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  // An empty path is the value app_data_dir treats as unresolvable.
  static FolderAppHandle unresolvable() { return FolderAppHandle({}); }

  AppResult<std::filesystem::path> app_data_dir() const override {
    if (data_dir_.empty()) {
      return fail(AppError::shell_path("unknown path"));
    }
    return data_dir_;
  }
  AppResult<std::filesystem::path> app_cache_dir() const override {
    // The cache folder can never be resolved through this handle.
    return fail(AppError::shell_path("unknown path"));
  }

 private:
  std::filesystem::path data_dir_;
};

// Direct access to the database file, independent of the code under test.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& path) {
    // Opened read-write without the create flag, so the database file must already exist, made by
    // the store.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    // Waits up to ten seconds on a locked database, longer than the seven-second hold in the lock
    // tests, so the holder's statements and the helper's own reads wait instead of failing.
    sqlite3_busy_timeout(db_, 10'000);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
  }

  void insert_message(const std::string& session_id, const std::string& role,
                      const std::string& content, const std::string& created_at) {
    // Shared by every RawDatabase in the process, so ids run raw-1, raw-2 and so on across tests
    // and never repeat within one run.
    static int next_id = 0;
    run("INSERT INTO messages (id, session_id, role, content, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {"raw-" + std::to_string(++next_id), session_id, role, content, created_at});
  }

  // Every row as texts; NULL reads as "<null>".
  std::vector<std::vector<std::string>> query(const std::string& sql,
                                              const std::vector<std::string>& params = {}) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = prepare(sql, params);
    if (stmt == nullptr) {
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite returns a null pointer for NULL values; the byte count sets the length, so
        // embedded NUL bytes are kept.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.push_back(text == nullptr
                          ? std::string("<null>")
                          : std::string(reinterpret_cast<const char*>(text),
                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      }
      rows.push_back(std::move(row));
    }
    // A step error is reported, but the rows read before it are still returned.
    if (rc != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string single(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = query(sql, params);
    // Anything other than one row of one column counts as a failure and gives an empty string.
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": expected one value, got " << rows.size() << " rows";
      return {};
    }
    return rows[0][0];
  }

 private:
  void run(const std::string& sql, const std::vector<std::string>& params) {
    sqlite3_stmt* stmt = prepare(sql, params);
    // Only one step is taken, so this suits statements that return no rows.
    if (stmt != nullptr && sqlite3_step(stmt) != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
  }

  sqlite3_stmt* prepare(const std::string& sql, const std::vector<std::string>& params) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return nullptr;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Parameters are numbered from 1; SQLITE_TRANSIENT makes SQLite copy each text, so the
      // vector need not outlive the statement.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    return stmt;
  }

  sqlite3* db_ = nullptr;
};

// The files under `folder` that this process still has open.
inline std::vector<std::string> open_files_under(const std::filesystem::path& folder) {
  std::vector<std::string> open;
  std::error_code ec;
  // The trailing slash keeps a sibling folder whose name starts with the same text from matching.
  const std::string prefix = std::filesystem::canonical(folder, ec).string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Here ec holds the result of read_symlink for this entry, so links that cannot be read are
    // skipped.
    if (!ec && target.string().starts_with(prefix)) {
      open.push_back(target.string());
    }
  }
  return open;
}

}  // namespace hearthkin::testing_support

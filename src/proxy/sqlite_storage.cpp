#include "proxy/sqlite_storage.h"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include "proxy/schema.h"
#include "proxy/secrets.h"

namespace hearthkin::proxy {
namespace {

// Maps a SQLite result code to a StoreError; codes other than busy, locked and read-only keep the
// default kind.
StoreError error_of(sqlite3* db, int code) {
  StoreError error;
  // Extended result codes are switched on in open(), so the low byte is masked off to get the
  // primary code, e.g. SQLITE_BUSY_SNAPSHOT (517) & 0xff gives 5, SQLITE_BUSY.
  int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    error.kind = StoreError::Kind::Busy;
  else if (primary == SQLITE_READONLY)
    error.kind = StoreError::Kind::ReadOnly;
  // db is null when opening could not allocate a handle, and then only the code's generic text is
  // available.
  error.message = std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  return error;
}

// One prepared statement with text and integer parameters, finalised on every path.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and the error in code_; finalising a null statement does
  // nothing, so the destructor is fine either way.
  Statement(sqlite3* db, const char* sql) {
    code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return code_ == SQLITE_OK; }
  int code() const { return code_; }
  // Parameters are numbered from 1 by the pre-increment, so chained calls bind in SQL order;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  Statement& text(std::string_view value) {
    sqlite3_bind_text(stmt_, ++index_, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& integer(std::int64_t value) {
    sqlite3_bind_int64(stmt_, ++index_, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // code_ is overwritten so that code() reports the step's error after a failed step, not the
    // earlier prepare result.
    code_ = sqlite3_step(stmt_);
    return code_;
  }
  std::string column_text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    // A NULL column reads as an empty string, and the copy stops at the first NUL byte.
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  }
  std::int64_t column_integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
  int index_ = 0;
};

StoreResult<void> exec(sqlite3* db, const char* sql) {
  int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return fail(error_of(db, code));
  return {};
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  // open_ is true only after a successful begin and until a successful commit, so every early
  // return in between rolls back.
  ~Transaction() {
    if (open_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  StoreResult<void> begin() {
    // IMMEDIATE takes the write lock at once, so reads inside the transaction see data no other
    // writer can change before the commit.
    auto started = exec(db_, "BEGIN IMMEDIATE");
    open_ = started.ok();
    return started;
  }
  StoreResult<void> commit() {
    auto done = exec(db_, "COMMIT");
    // A failed commit leaves open_ set, so the destructor still issues ROLLBACK.
    if (done.ok())
      open_ = false;
    return done;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace

StoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open(const std::string& path) {
  sqlite3* db = nullptr;
  // With SQLITE_OPEN_URI the "file:" prefix makes SQLite read the path as a URI, so query
  // parameters in it take effect.
  std::string uri = "file:" + path;
  int code = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (code != SQLITE_OK) {
    StoreError error = error_of(db, code);
    // sqlite3_open_v2 can hand back a handle even on failure, and it must be closed.
    sqlite3_close(db);
    return fail(error);
  }
  // From here the storage owns db, so any later failure in the chain closes it through the
  // destructor.
  std::unique_ptr<SqliteStorage> storage(new SqliteStorage(db));
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms on a locked database before a call fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  StoreResult<void> journal;
  // Journal settings need write access, so they are skipped when the database opened read-only.
  if (sqlite3_db_readonly(db, "main") != 1) {
    journal = exec(db, "PRAGMA journal_mode=WAL").and_then([db] {
      // In WAL mode this stays consistent; a power cut may lose the last commits only.
      return exec(db, "PRAGMA synchronous=NORMAL");
    });
  }
  // Each step runs only if the previous one succeeded; the first error is returned and storage is
  // destroyed.
  return journal.and_then([db] { return exec(db, "PRAGMA foreign_keys=ON"); })
      .and_then([&] { return storage->migrate(); })
      .transform([&] { return std::move(storage); });
}

SqliteStorage::~SqliteStorage() {
  sqlite3_close(db_);
}

// user_version counts the migrations already applied: schema_migrations[v] moves version v to v+1.
// With version 2 and four migrations, indices 2 and 3 run and user_version becomes 3, then 4.
StoreResult<void> SqliteStorage::migrate() {
  std::lock_guard hold(mutex_);
  Statement version_of(db_, "PRAGMA user_version");
  if (!version_of.prepared() || version_of.step() != SQLITE_ROW)
    return fail(error_of(db_, version_of.code()));
  std::int64_t version = version_of.column_integer(0);
  // A database newer than the known migrations is refused, not touched.
  if (version > static_cast<std::int64_t>(schema_migrations.size())) {
    return fail(StoreError{StoreError::Kind::Failed, "the database has schema version " +
                                                         std::to_string(version) +
                                                         ", newer than this program knows"});
  }
  if (version == static_cast<std::int64_t>(schema_migrations.size()))
    return {};
  Transaction tx(db_);
  if (auto begun = tx.begin(); !begun)
    return begun;
  // Read again inside the write lock: another process may have migrated meanwhile.
  Statement again(db_, "PRAGMA user_version");
  if (!again.prepared() || again.step() != SQLITE_ROW)
    return fail(error_of(db_, again.code()));
  // Starts from the re-read version, so a migration another process already applied is not run
  // twice.
  for (std::size_t v = static_cast<std::size_t>(again.column_integer(0));
       v < schema_migrations.size(); ++v) {
    std::string sql(schema_migrations[v]);
    if (auto ran = exec(db_, sql.c_str()); !ran)
      return ran;
    // The bump is in the same transaction as the migration SQL, so a failure rolls back both
    // together.
    std::string bump = "PRAGMA user_version=" + std::to_string(v + 1);
    if (auto bumped = exec(db_, bump.c_str()); !bumped)
      return bumped;
  }
  return tx.commit();
}

// sql must select id, email and password_hash with one text parameter; only the first row is read,
// and no row gives an empty optional.
StoreResult<std::optional<AccountRecord>> SqliteStorage::account_where(const char* sql,
                                                                       std::string_view value) {
  std::lock_guard hold(mutex_);
  Statement st(db_, sql);
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  int code = st.text(value).step();
  if (code == SQLITE_DONE)
    return std::optional<AccountRecord>();
  if (code != SQLITE_ROW)
    return fail(error_of(db_, code));
  return std::optional<AccountRecord>(
      AccountRecord{st.column_text(0), st.column_text(1), st.column_text(2)});
}

StoreResult<std::optional<AccountRecord>> SqliteStorage::account_by_id(std::string_view id) {
  return account_where("SELECT id, email, password_hash FROM accounts WHERE id = ?", id);
}

StoreResult<std::optional<AccountRecord>> SqliteStorage::account_by_email(std::string_view email) {
  return account_where("SELECT id, email, password_hash FROM accounts WHERE email = ?", email);
}

// Keeps one code per email: a new code replaces the old hash and expiry and resets tries to 0.
StoreResult<void> SqliteStorage::put_code(std::string_view email, std::string_view code_hash,
                                          std::int64_t expires_at) {
  std::lock_guard hold(mutex_);
  Statement st(db_,
               "INSERT INTO codes (email, code_hash, expires_at, tries) VALUES (?, ?, ?, 0) "
               "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, "
               "expires_at = excluded.expires_at, tries = 0");
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  if (int code = st.text(email).text(code_hash).integer(expires_at).step(); code != SQLITE_DONE)
    return fail(error_of(db_, code));
  return {};
}

StoreResult<void> SqliteStorage::drop_code(std::string_view email) {
  std::lock_guard hold(mutex_);
  Statement st(db_, "DELETE FROM codes WHERE email = ?");
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  if (int code = st.text(email).step(); code != SQLITE_DONE)
    return fail(error_of(db_, code));
  return {};
}

// Counts a try and returns the hash only for an unexpired code with tries left. With max_tries 3,
// tries go 0→1, 1→2, 2→3; the fourth call matches no row and gets an empty optional, as do expired
// and missing codes.
StoreResult<std::optional<CodeTry>> SqliteStorage::count_code_try(std::string_view email,
                                                                  std::int64_t now, int max_tries) {
  std::lock_guard hold(mutex_);
  Statement st(db_,
               "UPDATE codes SET tries = tries + 1 WHERE email = ? AND expires_at > ? AND "
               "tries < ? RETURNING code_hash, tries");
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  int code = st.text(email).integer(now).integer(max_tries).step();
  if (code == SQLITE_DONE)
    return std::optional<CodeTry>();
  if (code != SQLITE_ROW)
    return fail(error_of(db_, code));
  CodeTry found{st.column_text(0), static_cast<int>(st.column_integer(1))};
  // Steps the RETURNING statement to its end; anything other than SQLITE_DONE is reported as a
  // failure.
  if (int rest = st.step(); rest != SQLITE_DONE)
    return fail(error_of(db_, rest));
  return std::optional<CodeTry>(found);
}

// Consumes the code and creates the account in one transaction, so a code is never spent without
// an outcome being committed.
StoreResult<CreateOutcome> SqliteStorage::create_account(const AccountRecord& account,
                                                         std::string_view code_hash,
                                                         std::int64_t now) {
  std::lock_guard hold(mutex_);
  Transaction tx(db_);
  if (auto begun = tx.begin(); !begun)
    return fail(begun.error());
  {
    Statement take(db_, "DELETE FROM codes WHERE email = ? AND code_hash = ? AND expires_at > ?");
    if (!take.prepared())
      return fail(error_of(db_, take.code()));
    if (int code = take.text(account.email).text(code_hash).integer(now).step();
        code != SQLITE_DONE)
      return fail(error_of(db_, code));
    // No deleted row means the code is missing, different or expired; returning here rolls back
    // through tx.
    if (sqlite3_changes(db_) != 1)
      return CreateOutcome::CodeGone;
  }
  {
    Statement insert(db_,
                     "INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, "
                     "?) ON CONFLICT DO NOTHING");
    if (!insert.prepared())
      return fail(error_of(db_, insert.code()));
    if (int code = insert.text(account.id)
                       .text(account.email)
                       .text(account.password_hash)
                       .integer(now)
                       .step();
        code != SQLITE_DONE)
      return fail(error_of(db_, code));
    // The code stays consumed either way, so the commit goes ahead for a taken address.
    if (sqlite3_changes(db_) != 1)
      return tx.commit().transform([] { return CreateOutcome::EmailTaken; });
  }
  return tx.commit().transform([] { return CreateOutcome::Created; });
}

// Reserves one unit of key's count for period, creating the row at 1. With limit 2, calls return
// 1, then 2; after that the DO UPDATE's WHERE fails, no row is returned, and the result is empty.
// A limit of 0 or less is always empty without touching the database.
StoreResult<std::optional<std::int64_t>> SqliteStorage::take_from_counter(std::string_view key,
                                                                          std::string_view period,
                                                                          std::int64_t limit) {
  if (limit <= 0)
    return std::optional<std::int64_t>();
  std::lock_guard hold(mutex_);
  Statement st(db_,
               "INSERT INTO counters (key, period, count) VALUES (?, ?, 1) "
               "ON CONFLICT (key, period) DO UPDATE SET count = count + 1 WHERE count < ? "
               "RETURNING count");
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  int code = st.text(key).text(period).integer(limit).step();
  if (code == SQLITE_DONE)
    return std::optional<std::int64_t>();
  if (code != SQLITE_ROW)
    return fail(error_of(db_, code));
  std::int64_t count = st.column_integer(0);
  if (int rest = st.step(); rest != SQLITE_DONE)
    return fail(error_of(db_, rest));
  return std::optional<std::int64_t>(count);
}

// Undoes one take, never below zero; a missing row is left alone.
StoreResult<void> SqliteStorage::give_back_to_counter(std::string_view key,
                                                      std::string_view period) {
  std::lock_guard hold(mutex_);
  Statement st(db_,
               "UPDATE counters SET count = count - 1 WHERE key = ? AND period = ? AND count > 0");
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  if (int code = st.text(key).text(period).step(); code != SQLITE_DONE)
    return fail(error_of(db_, code));
  return {};
}

// A counter that was never taken reads as 0.
StoreResult<std::int64_t> SqliteStorage::counter_value(std::string_view key,
                                                       std::string_view period) {
  std::lock_guard hold(mutex_);
  Statement st(db_, "SELECT count FROM counters WHERE key = ? AND period = ?");
  if (!st.prepared())
    return fail(error_of(db_, st.code()));
  int code = st.text(key).text(period).step();
  if (code == SQLITE_DONE)
    return std::int64_t{0};
  if (code != SQLITE_ROW)
    return fail(error_of(db_, code));
  return st.column_integer(0);
}

// period is compared as text, so periods must sort as strings in time order; codes expiring at or
// before now go, matching the expires_at > now test in count_code_try.
StoreResult<void> SqliteStorage::forget_before(std::string_view period, std::int64_t now) {
  std::lock_guard hold(mutex_);
  Transaction tx(db_);
  if (auto begun = tx.begin(); !begun)
    return begun;
  {
    Statement counters(db_, "DELETE FROM counters WHERE period < ?");
    if (!counters.prepared())
      return fail(error_of(db_, counters.code()));
    if (int code = counters.text(period).step(); code != SQLITE_DONE)
      return fail(error_of(db_, code));
  }
  {
    Statement codes(db_, "DELETE FROM codes WHERE expires_at <= ?");
    if (!codes.prepared())
      return fail(error_of(db_, codes.code()));
    if (int code = codes.integer(now).step(); code != SQLITE_DONE)
      return fail(error_of(db_, code));
  }
  return tx.commit();
}

// Returns the stored 'code' key, creating and storing a new one on first use.
StoreResult<std::string> SqliteStorage::service_key() {
  std::lock_guard hold(mutex_);
  {
    Statement st(db_, "SELECT value FROM service_keys WHERE name = 'code'");
    if (!st.prepared())
      return fail(error_of(db_, st.code()));
    int code = st.step();
    if (code == SQLITE_ROW)
      return st.column_text(0);
    if (code != SQLITE_DONE)
      return fail(error_of(db_, code));
  }
  // If another connection stored a key first, the no-op update keeps it and RETURNING yields the
  // stored value, not the fresh one.
  Statement insert(db_,
                   "INSERT INTO service_keys (name, value) VALUES ('code', ?) "
                   "ON CONFLICT (name) DO UPDATE SET value = value RETURNING value");
  if (!insert.prepared())
    return fail(error_of(db_, insert.code()));
  int code = insert.text(new_secret_key()).step();
  if (code != SQLITE_ROW)
    return fail(error_of(db_, code));
  std::string value = insert.column_text(0);
  insert.step();
  return value;
}

}  // namespace hearthkin::proxy

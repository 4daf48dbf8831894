/*
 * Implements Storage on one SQLite file. A single write connection sits behind a timed mutex, up
 * to four query-only read connections form a pool, and a WalCheckpointer on its own connection is
 * woken by the writer's WAL hook. open creates the writer, sets WAL mode, migrates the schema and
 * starts the checkpointer. Each call then gets a Lease with a 5 s deadline, borrows a cached
 * statement by its Sql slot, binds and steps it. Writes that need several statements run inside a
 * Transaction, which rolls back on any early return.
 */
#include "proxy/storage/sqlite_storage.h"

#include <sqlite3.h>

#include <array>
#include <utility>

#include "proxy/core/secrets.h"
#include "proxy/storage/schema.h"

namespace hearthkin::proxy {
namespace {

// Each call's wait in all: for the write connection, then for another process's lock.
constexpr auto call_wait = std::chrono::seconds(5);
// reader() blocks once this many read connections exist and none is idle.
constexpr std::size_t max_readers = 4;
// The log is checkpointed this often, and at once past this many pages (4 MiB of the
// default page size); a log that was copied back is cut to the same size when reused.
constexpr auto checkpoint_interval = std::chrono::seconds(1);
constexpr int checkpoint_pages = 1000;
constexpr const char* log_size_limit = "PRAGMA journal_size_limit=4194304";

// The statements, by their slot in each connection's cache.
enum Sql : std::size_t {
  Begin,
  Commit,
  Rollback,
  AccountById,
  AccountByEmail,
  PutCode,
  DropCode,
  CountCodeTry,
  TakeCode,
  InsertAccount,
  TakeFromCounter,
  GiveBackToCounter,
  CounterValue,
  ForgetCounters,
  ForgetCodes,
  ServiceKey,
  MakeServiceKey,
  ForgetServiceKey,
  CodeKeyCheck,
  MakeCodeKeyCheck,
  SqlCount,
};

// Each text's position must equal its Sql value, because statement() uses that one number both as
// the cache slot and as the index here. BEGIN IMMEDIATE takes the write lock at the start, so a
// transaction never fails halfway while upgrading from read to write.
constexpr std::array<const char*, SqlCount> sql_text = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id, email, password_hash FROM accounts WHERE id = ?",
    "SELECT id, email, password_hash FROM accounts WHERE email = ?",
    "INSERT INTO codes (email, code_hash, expires_at, tries) VALUES (?, ?, ?, 0) "
    "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, "
    "expires_at = excluded.expires_at, tries = 0",
    "DELETE FROM codes WHERE email = ?",
    "UPDATE codes SET tries = tries + 1 WHERE email = ? AND expires_at > ? AND "
    "tries < ? RETURNING code_hash, tries",
    "DELETE FROM codes WHERE email = ? AND code_hash = ? AND expires_at > ?",
    "INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING",
    "INSERT INTO counters (key, period, count) VALUES (?, ?, 1) "
    "ON CONFLICT (key, period) DO UPDATE SET count = count + 1 WHERE count < ? "
    "RETURNING count",
    "UPDATE counters SET count = count - 1 WHERE key = ? AND period = ? AND count > 0",
    "SELECT count FROM counters WHERE key = ? AND period = ?",
    "DELETE FROM counters WHERE period < ?",
    "DELETE FROM codes WHERE expires_at <= ?",
    "SELECT value FROM service_keys WHERE name = 'code'",
    "INSERT INTO service_keys (name, value) VALUES ('code', ?) "
    "ON CONFLICT (name) DO UPDATE SET value = value RETURNING value",
    "DELETE FROM service_keys WHERE name = 'code'",
    "SELECT value FROM service_keys WHERE name = 'code-check'",
    "INSERT INTO service_keys (name, value) VALUES ('code-check', ?) "
    "ON CONFLICT (name) DO UPDATE SET value = value RETURNING value",
};

StoreResult<SqliteStatement> statement(SqliteConnection& connection, Sql which) {
  return connection.statement(which, sql_text[which]);
}

StoreResult<void> run(SqliteConnection& connection, Sql which) {
  auto st = statement(connection, which);
  if (!st)
    return fail(st.error());
  // run() steps to SQLITE_DONE, so a statement here must return no rows.
  return st->run();
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(SqliteConnection& connection) : connection_(connection) {}
  ~Transaction() {
    if (open_)
      (void)run(connection_, Rollback);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  StoreResult<void> begin() {
    auto started = run(connection_, Begin);
    // open_ is set only when BEGIN worked, so the destructor never sends ROLLBACK with no
    // transaction open.
    open_ = started.ok();
    return started;
  }
  StoreResult<void> commit() {
    auto done = run(connection_, Commit);
    // A failed COMMIT leaves open_ set, so the destructor rolls the transaction back. The result
    // of that ROLLBACK is ignored.
    if (done.ok())
      open_ = false;
    return done;
  }

 private:
  SqliteConnection& connection_;
  bool open_ = false;
};

StoreError busy(const char* what) {
  return StoreError{StoreError::Kind::Busy, std::string("sqlite: no ") + what + " within 5 s"};
}

// SQLite calls this after each commit on the writer, with the WAL's page count. Only past
// checkpoint_pages is the checkpointer asked to run early; SQLITE_OK tells SQLite the hook
// succeeded.
int wake_checkpointer(void* checkpointer, sqlite3*, const char*, int pages) {
  if (pages >= checkpoint_pages)
    static_cast<WalCheckpointer*>(checkpointer)->request();
  return SQLITE_OK;
}

// Each connection serves one thread at a time under this class's own locks.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

}  // namespace

// A connection held for one call: the write connection under its lock, or a read
// connection out of the pool, handed back when the lease ends.
class SqliteStorage::Lease {
 public:
  Lease(std::unique_lock<std::timed_mutex> lock, SqliteConnection& writer)
      : lock_(std::move(lock)), connection_(&writer) {}
  // The move is defaulted, so a moved-from lease has a null reader_ and does not give the
  // connection back twice.
  Lease(SqliteStorage& owner, std::unique_ptr<SqliteConnection> reader)
      : owner_(&owner), reader_(std::move(reader)), connection_(reader_.get()) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (owner_ && reader_)
      owner_->give_back(std::move(reader_));
  }

  SqliteConnection& operator*() const { return *connection_; }

 private:
  std::unique_lock<std::timed_mutex> lock_;
  SqliteStorage* owner_ = nullptr;
  std::unique_ptr<SqliteConnection> reader_;
  SqliteConnection* connection_;
};

StoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open(const std::string& path) {
  // With SQLITE_OPEN_URI the path may carry query parameters. location_ drops them at the first
  // '?'.
  std::string uri = "file:" + path;
  // Only the writer may create the file. Read connections and the checkpointer open it later
  // without CREATE.
  auto writer = SqliteConnection::open(uri, open_flags | SQLITE_OPEN_CREATE);
  if (!writer)
    return fail(writer.error());
  std::unique_ptr<SqliteStorage> storage(new SqliteStorage(uri, std::move(*writer)));
  storage->location_ = "SQLite, file " + path.substr(0, path.find('?'));
  SqliteConnection& db = *storage->writer_;
  // Setup and migration get the same 5 s limit on another process's lock.
  db.wait_until(Clock::now() + call_wait);
  StoreResult<void> journal;
  // On a read-only database `journal` stays a default, successful result, so the chain still
  // reaches foreign keys and migration.
  if (!db.read_only()) {
    journal = db.exec("PRAGMA journal_mode=WAL").and_then([&db] {
      // In WAL mode this stays consistent; a power cut may lose the last commits only.
      return db.exec("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; " +
                     std::string(log_size_limit));
    });
  }
  auto ready = journal.and_then([&db] { return db.exec("PRAGMA foreign_keys=ON"); }).and_then([&] {
    return storage->migrate();
  });
  if (!ready)
    return fail(ready.error());
  if (!db.read_only()) {
    // The checkpointer gets a connection of its own, so its work never holds writer_mutex_.
    auto own = SqliteConnection::open(uri, open_flags);
    if (!own)
      return fail(own.error());
    storage->checkpointer_ =
        std::make_unique<WalCheckpointer>(std::move(*own), checkpoint_interval);
    // The hook is set only once the checkpointer exists, since every commit passes this pointer to
    // wake_checkpointer.
    sqlite3_wal_hook(db.get(), wake_checkpointer, storage->checkpointer_.get());
  }
  return storage;
}

SqliteStorage::~SqliteStorage() {
  // The hook is removed first, so no later commit can reach a checkpointer that is being
  // destroyed.
  sqlite3_wal_hook(writer_->get(), nullptr, nullptr);
  checkpointer_.reset();
}

StoreResult<SqliteStorage::Lease> SqliteStorage::writer(Clock::time_point deadline) {
  std::unique_lock lock(writer_mutex_, std::defer_lock);
  // One deadline covers both the wait for this mutex and, through wait_until, SQLite's wait for
  // another process's lock. Together they last at most 5 s from the start of the call.
  if (!lock.try_lock_until(deadline))
    return fail(busy("turn at the write connection"));
  writer_->wait_until(deadline);
  return Lease(std::move(lock), *writer_);
}

StoreResult<SqliteStorage::Lease> SqliteStorage::reader(Clock::time_point deadline) {
  std::unique_lock lock(readers_mutex_);
  while (idle_readers_.empty() && open_readers_ >= max_readers) {
    // The wait gives up with Busy only when the deadline passes and still no idle connection
    // exists.
    if (reader_free_.wait_until(lock, deadline) == std::cv_status::timeout && idle_readers_.empty())
      return fail(busy("free read connection"));
  }
  std::unique_ptr<SqliteConnection> connection;
  if (!idle_readers_.empty()) {
    connection = std::move(idle_readers_.back());
    idle_readers_.pop_back();
  } else {
    // The slot is counted before the lock is dropped, so other threads see it taken while this one
    // opens the file outside the lock. On failure it is given back and one waiter is woken.
    ++open_readers_;
    lock.unlock();
    auto opened = SqliteConnection::open(uri_, open_flags);
    // Readers never write, so they never checkpoint either.
    StoreResult<void> set =
        opened ? (*opened)->exec("PRAGMA query_only=ON; PRAGMA wal_autocheckpoint=0")
               : StoreResult<void>(fail(opened.error()));
    if (!set) {
      lock.lock();
      --open_readers_;
      reader_free_.notify_one();
      return fail(set.error());
    }
    connection = std::move(*opened);
  }
  connection->wait_until(deadline);
  return Lease(*this, std::move(connection));
}

void SqliteStorage::give_back(std::unique_ptr<SqliteConnection> reader) {
  {
    std::lock_guard hold(readers_mutex_);
    idle_readers_.push_back(std::move(reader));
  }
  // The notify comes after the lock is released, so the woken thread can take it at once.
  reader_free_.notify_one();
}

StoreResult<void> SqliteStorage::migrate() {
  SqliteConnection& db = *writer_;
  // user_version counts the migrations applied so far. A new file reads 0.
  auto version = db.integer("PRAGMA user_version");
  if (!version)
    return fail(version.error());
  // A version above the known count means a newer schema. Opening stops there rather than running
  // on tables it does not know.
  if (*version > static_cast<std::int64_t>(schema_migrations.size())) {
    return fail(StoreError{StoreError::Kind::Failed, "the database has schema version " +
                                                         std::to_string(*version) +
                                                         ", newer than this program knows"});
  }
  if (*version == static_cast<std::int64_t>(schema_migrations.size()))
    return {};
  Transaction tx(db);
  if (auto begun = tx.begin(); !begun)
    return begun;
  // Read again inside the write lock: another process may have migrated meanwhile.
  auto again = db.integer("PRAGMA user_version");
  if (!again)
    return fail(again.error());
  // For example, with one migration and again = 0, entry 0 runs and user_version becomes 1. Both
  // are committed together, so a failure leaves neither applied.
  for (auto v = static_cast<std::size_t>(*again); v < schema_migrations.size(); ++v) {
    if (auto ran = db.exec(std::string(schema_migrations[v])); !ran)
      return ran;
    if (auto bumped = db.exec("PRAGMA user_version=" + std::to_string(v + 1)); !bumped)
      return bumped;
  }
  return tx.commit();
}

StoreResult<std::optional<AccountRecord>> SqliteStorage::account_where(std::size_t slot,
                                                                       std::string_view value) {
  auto lease = reader(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  // `st` is declared after `lease`, so it is destroyed first. The statement is then reset before
  // its connection goes back to the pool.
  auto st = statement(**lease, static_cast<Sql>(slot));
  if (!st)
    return fail(st.error());
  int code = st->text(value).step();
  // id is the primary key and email is UNIQUE, so there is at most one row. No row gives an empty
  // optional.
  if (code == SQLITE_DONE)
    return std::optional<AccountRecord>();
  if (code != SQLITE_ROW)
    return fail(st->error(code));
  return std::optional<AccountRecord>(
      AccountRecord{st->column_text(0), st->column_text(1), st->column_text(2)});
}

StoreResult<std::optional<AccountRecord>> SqliteStorage::account_by_id(std::string_view id) {
  return account_where(AccountById, id);
}

StoreResult<std::optional<AccountRecord>> SqliteStorage::account_by_email(std::string_view email) {
  return account_where(AccountByEmail, email);
}

StoreResult<void> SqliteStorage::put_code(std::string_view email, std::string_view code_hash,
                                          std::int64_t expires_at) {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, PutCode);
  if (!st)
    return fail(st.error());
  // If a code already exists for the email, the upsert replaces its hash and expiry and sets tries
  // back to 0.
  return st->text(email).text(code_hash).integer(expires_at).run();
}

StoreResult<void> SqliteStorage::drop_code(std::string_view email) {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, DropCode);
  if (!st)
    return fail(st.error());
  return st->text(email).run();
}

StoreResult<void> SqliteStorage::forget_service_key() {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, ForgetServiceKey);
  if (!st)
    return fail(st.error());
  return st->run();
}

StoreResult<std::optional<CodeTry>> SqliteStorage::count_code_try(std::string_view email,
                                                                  std::int64_t now, int max_tries) {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, CountCodeTry);
  if (!st)
    return fail(st.error());
  // The UPDATE counts a try only for a code that has not expired and has tries below max_tries,
  // and returns the hash with the new count. With max_tries 3 and tries 2, the call returns 3. The
  // next call matches no row and gives an empty optional, as a missing or expired code does.
  int code = st->text(email).integer(now).integer(max_tries).step();
  if (code == SQLITE_DONE)
    return std::optional<CodeTry>();
  if (code != SQLITE_ROW)
    return fail(st->error(code));
  CodeTry found{st->column_text(0), static_cast<int>(st->column_integer(1))};
  // Stepping on to SQLITE_DONE finishes the statement. A failure there fails the call, even though
  // a row was already read.
  if (auto rest = st->run(); !rest)
    return fail(rest.error());
  return std::optional<CodeTry>(found);
}

StoreResult<CreateOutcome> SqliteStorage::create_account(const AccountRecord& account,
                                                         std::string_view code_hash,
                                                         std::int64_t now) {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  SqliteConnection& db = **lease;
  Transaction tx(db);
  if (auto begun = tx.begin(); !begun)
    return fail(begun.error());
  {
    auto take = statement(db, TakeCode);
    if (!take)
      return fail(take.error());
    if (auto ran = take->text(account.email).text(code_hash).integer(now).run(); !ran)
      return fail(ran.error());
    // One change means the matching, unexpired code was deleted. Zero means it is missing, expired
    // or has another hash; the return then rolls back through tx.
    if (sqlite3_changes(db.get()) != 1)
      return CreateOutcome::CodeGone;
  }
  {
    auto insert = statement(db, InsertAccount);
    if (!insert)
      return fail(insert.error());
    if (auto ran = insert->text(account.id)
                       .text(account.email)
                       .text(account.password_hash)
                       .integer(now)
                       .run();
        !ran)
      return fail(ran.error());
    // The code stays consumed either way, so the commit goes ahead for a taken address.
    if (sqlite3_changes(db.get()) != 1)
      return tx.commit().transform([] { return CreateOutcome::EmailTaken; });
  }
  return tx.commit().transform([] { return CreateOutcome::Created; });
}

StoreResult<std::optional<std::int64_t>> SqliteStorage::take_from_counter(std::string_view key,
                                                                          std::string_view period,
                                                                          std::int64_t limit) {
  // With no allowance there is nothing to take, so the database is never touched.
  if (limit <= 0)
    return std::optional<std::int64_t>();
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, TakeFromCounter);
  if (!st)
    return fail(st.error());
  // The first take for a key and period inserts count 1. Later takes add one only while count <
  // limit. With limit 2 the answers are 1, then 2; the third updates nothing, returns no row and
  // yields an empty optional.
  int code = st->text(key).text(period).integer(limit).step();
  if (code == SQLITE_DONE)
    return std::optional<std::int64_t>();
  if (code != SQLITE_ROW)
    return fail(st->error(code));
  std::int64_t count = st->column_integer(0);
  if (auto rest = st->run(); !rest)
    return fail(rest.error());
  return std::optional<std::int64_t>(count);
}

std::optional<StoreResult<std::optional<std::int64_t>>> SqliteStorage::take_from_counter_at_once(
    std::string_view key, std::string_view period, std::int64_t limit) {
  using Answer = StoreResult<std::optional<std::int64_t>>;
  if (limit <= 0)
    return Answer(std::optional<std::int64_t>());
  // Another thread of this process holds the writer for microseconds, unless it waits on
  // another process's lock: wait a moment for the first, never for the second.
  std::unique_lock lock(writer_mutex_, std::defer_lock);
  // A nullopt answer means "would have to wait": the counter was not touched, and the caller
  // chooses what to do next.
  if (!lock.try_lock_for(std::chrono::milliseconds(1)))
    return std::nullopt;
  // With the deadline already reached, the busy timeout is 0, so another process's lock shows up
  // at once as SQLITE_BUSY.
  writer_->wait_until(Clock::now());
  Lease lease(std::move(lock), *writer_);
  auto st = statement(*lease, TakeFromCounter);
  if (!st)
    return Answer(fail(st.error()));
  int code = st->text(key).text(period).integer(limit).step();
  // The code is masked because extended result codes are on. Busy and locked answers become
  // nullopt here instead of errors.
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
    return std::nullopt;
  if (code == SQLITE_DONE)
    return Answer(std::optional<std::int64_t>());
  if (code != SQLITE_ROW)
    return Answer(fail(st->error(code)));
  std::int64_t count = st->column_integer(0);
  if (auto rest = st->run(); !rest)
    return Answer(fail(rest.error()));
  return Answer(std::optional<std::int64_t>(count));
}

StoreResult<void> SqliteStorage::give_back_to_counter(std::string_view key,
                                                      std::string_view period) {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, GiveBackToCounter);
  if (!st)
    return fail(st.error());
  // The count drops only while it is above 0. A missing row is left as it is, and the call still
  // succeeds.
  return st->text(key).text(period).run();
}

StoreResult<std::int64_t> SqliteStorage::counter_value(std::string_view key,
                                                       std::string_view period) {
  auto lease = reader(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  auto st = statement(**lease, CounterValue);
  if (!st)
    return fail(st.error());
  int code = st->text(key).text(period).step();
  // A key and period never taken from read as 0.
  if (code == SQLITE_DONE)
    return std::int64_t{0};
  if (code != SQLITE_ROW)
    return fail(st->error(code));
  return st->column_integer(0);
}

StoreResult<void> SqliteStorage::forget_before(std::string_view period, std::int64_t now) {
  auto lease = writer(Clock::now() + call_wait);
  if (!lease)
    return fail(lease.error());
  SqliteConnection& db = **lease;
  Transaction tx(db);
  if (auto begun = tx.begin(); !begun)
    return begun;
  {
    auto counters = statement(db, ForgetCounters);
    if (!counters)
      return fail(counters.error());
    if (auto ran = counters->text(period).run(); !ran)
      return ran;
  }
  {
    auto codes = statement(db, ForgetCodes);
    if (!codes)
      return fail(codes.error());
    if (auto ran = codes->integer(now).run(); !ran)
      return ran;
  }
  return tx.commit();
}

StoreResult<std::string> SqliteStorage::service_key() {
  // new_secret_key() runs on every call. Its result is stored only when no key exists yet.
  return stored_value(ServiceKey, MakeServiceKey, new_secret_key());
}

StoreResult<std::string> SqliteStorage::code_key_check(std::string_view proposed) {
  return stored_value(CodeKeyCheck, MakeCodeKeyCheck, proposed);
}

StoreResult<std::string> SqliteStorage::stored_value(std::size_t read_slot, std::size_t insert_slot,
                                                     std::string_view proposed) {
  // One deadline bounds the read and the possible write together.
  auto deadline = Clock::now() + call_wait;
  // Read first, so that a read-only database that has the value still answers.
  {
    auto lease = reader(deadline);
    if (!lease)
      return fail(lease.error());
    auto st = statement(**lease, static_cast<Sql>(read_slot));
    if (!st)
      return fail(st.error());
    int code = st->step();
    if (code == SQLITE_ROW)
      return st->column_text(0);
    if (code != SQLITE_DONE)
      return fail(st->error(code));
  }
  auto lease = writer(deadline);
  if (!lease)
    return fail(lease.error());
  auto insert = statement(**lease, static_cast<Sql>(insert_slot));
  if (!insert)
    return fail(insert.error());
  // ON CONFLICT ... SET value = value keeps the stored value but still makes RETURNING yield the
  // row. If another process inserted between the read and this write, its value is returned
  // instead of `proposed`.
  int code = insert->text(proposed).step();
  if (code != SQLITE_ROW)
    return fail(insert->error(code));
  std::string value = insert->column_text(0);
  if (auto rest = insert->run(); !rest)
    return fail(rest.error());
  return value;
}

std::string SqliteStorage::location() const {
  return location_;
}

}  // namespace hearthkin::proxy

/*
 * Implements Storage on PostgreSQL through libpq. Each statement runs on a connection from
 * acquire, held by a Lease that hands it to release when it goes out of scope. release keeps up to
 * 16 idle connections that are healthy and not inside a transaction, and closes the rest. query
 * runs one parameterised statement and turns a failed status into a StoreError through error_of.
 * open runs migrate before returning an instance. create_account leases one connection for a whole
 * transaction, so that using up the code and inserting the account commit or roll back together.
 */
#include "proxy/postgres_storage.h"

#include <libpq-fe.h>

#include <utility>

#include "proxy/schema.h"
#include "proxy/secrets.h"

namespace hearthkin::proxy {
namespace {

// result is null when the connection itself failed; the message then comes from the connection.
// SQLSTATE codes not listed leave kind at StoreError's default.
StoreError error_of(const PGresult* result, PGconn* conn) {
  StoreError error;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlstate = state ? state : "";
  if (sqlstate == "25006")
    error.kind = StoreError::Kind::ReadOnly;
  else if (sqlstate == "55P03" || sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "57014")
    error.kind = StoreError::Kind::Busy;
  const char* text = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  error.message = std::string("postgresql: ") + (text && *text ? text : "connection failed");
  // Trailing newlines are stripped so the message fits on one log line.
  while (!error.message.empty() && error.message.back() == '\n')
    error.message.pop_back();
  return error;
}

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs one statement with text parameters.
ResultHandle run(PGconn* conn, const char* sql, std::initializer_list<std::string> params) {
  // The pointers point into the caller's strings, which live until the call returns. Types are
  // left null so the server infers them, and results come back as text.
  std::vector<const char*> values;
  for (const std::string& p : params)
    values.push_back(p.c_str());
  return ResultHandle(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0),
                      &PQclear);
}

// A null result from libpq reports a fatal status, so it also counts as a failure.
bool ok(const ResultHandle& result) {
  auto status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

// A pooled connection, handed back when it goes out of scope; one that failed at the
// connection level is closed instead.
class PostgresStorage::Lease {
 public:
  Lease(PostgresStorage& owner, PGconn* conn) : owner_(owner), conn_(conn) {}
  // The connection counts as healthy if its status is OK; release also checks whether it is still
  // inside a transaction.
  ~Lease() { owner_.release(conn_, PQstatus(conn_) == CONNECTION_OK); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PGconn* get() const { return conn_; }

 private:
  PostgresStorage& owner_;
  PGconn* conn_;
};

StoreResult<std::unique_ptr<PostgresStorage>> PostgresStorage::open(const std::string& url) {
  std::unique_ptr<PostgresStorage> storage(new PostgresStorage(url));
  // On success the storage moves into the result. On failure it is destroyed, which closes the
  // connection that migrate's lease returned to the pool.
  return storage->migrate().transform([&] { return std::move(storage); });
}

PostgresStorage::~PostgresStorage() {
  // Only idle connections are closed here; a leased one goes back through release, so a Lease must
  // not outlive its storage.
  for (PGconn* conn : idle_)
    PQfinish(conn);
}

StoreResult<PGconn*> PostgresStorage::acquire() {
  {
    // The mutex is held only around the idle list, so a slow connect does not block other threads.
    std::lock_guard hold(mutex_);
    if (!idle_.empty()) {
      PGconn* conn = idle_.back();
      idle_.pop_back();
      return conn;
    }
  }
  PGconn* conn = PQconnectdb(url_.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    StoreError error = error_of(nullptr, conn);
    PQfinish(conn);
    return fail(error);
  }
  // Run once for each new connection; a pooled connection keeps these session settings.
  ResultHandle setup(PQexec(conn, "SET lock_timeout = '5s'; SET statement_timeout = '30s'"),
                     &PQclear);
  if (!ok(setup)) {
    StoreError error = error_of(setup.get(), conn);
    PQfinish(conn);
    return fail(error);
  }
  return conn;
}

void PostgresStorage::release(PGconn* conn, bool healthy) {
  // A connection left inside a transaction, for example by a failed COMMIT or ROLLBACK, is closed
  // so that the next user does not inherit its state.
  if (!healthy || PQtransactionStatus(conn) != PQTRANS_IDLE) {
    PQfinish(conn);
    return;
  }
  std::lock_guard hold(mutex_);
  if (idle_.size() < 16)
    idle_.push_back(conn);
  else
    PQfinish(conn);
}

StoreResult<PostgresStorage::QueryResult> PostgresStorage::query(
    const char* sql, std::initializer_list<std::string> params) {
  auto conn = acquire();
  if (!conn)
    return fail(conn.error());
  // The returned PGresult does not depend on the connection, so it stays valid after the lease
  // hands the connection back.
  Lease lease(*this, *conn);
  auto result = run(lease.get(), sql, params);
  if (!ok(result))
    return fail(error_of(result.get(), lease.get()));
  return result;
}

StoreResult<void> PostgresStorage::execute(const char* sql,
                                           std::initializer_list<std::string> params) {
  return query(sql, params).transform([](const QueryResult&) {});
}

StoreResult<void> PostgresStorage::migrate() {
  auto conn = acquire();
  if (!conn)
    return fail(conn.error());
  Lease lease(*this, *conn);
  auto exec = [&](const std::string& sql) -> StoreResult<void> {
    ResultHandle result(PQexec(lease.get(), sql.c_str()), &PQclear);
    if (!ok(result))
      return fail(error_of(result.get(), lease.get()));
    return {};
  };
  // An up-to-date schema needs no write, so a read-only database still opens.
  {
    // to_regclass is null while the table does not exist, so the query returns no rows and
    // migration goes on. With 3 migrations and a stored "3", open returns here.
    ResultHandle current(
        PQexec(lease.get(),
               "SELECT version FROM schema_version WHERE to_regclass('schema_version') "
               "IS NOT NULL"),
        &PQclear);
    if (ok(current) && PQntuples(current.get()) == 1 &&
        std::string(PQgetvalue(current.get(), 0, 0)) == std::to_string(schema_migrations.size()))
      return {};
  }
  // The advisory lock taken below is scoped to this transaction and is released at COMMIT or
  // ROLLBACK.
  if (auto begun = exec("BEGIN"); !begun)
    return begun;
  // One instance migrates at a time; the others wait here and then find nothing to do.
  auto steps = [&]() -> StoreResult<void> {
    if (auto locked = exec("SELECT pg_advisory_xact_lock(72410105)"); !locked)
      return locked;
    if (auto made = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !made)
      return made;
    // Read again under the lock, because another instance may have migrated while this one waited.
    ResultHandle current(PQexec(lease.get(), "SELECT version FROM schema_version"), &PQclear);
    if (!ok(current))
      return fail(error_of(current.get(), lease.get()));
    std::size_t version = 0;
    bool has_row = PQntuples(current.get()) > 0;
    if (has_row)
      version = static_cast<std::size_t>(std::stoll(PQgetvalue(current.get(), 0, 0)));
    if (version > schema_migrations.size()) {
      return fail(StoreError{StoreError::Kind::Failed, "the database has schema version " +
                                                           std::to_string(version) +
                                                           ", newer than this program knows"});
    }
    // All steps run in the one transaction, so one failure undoes them all. With version 1 and 3
    // migrations, steps 1 and 2 run and 3 is recorded.
    for (std::size_t v = version; v < schema_migrations.size(); ++v) {
      if (auto ran = exec(std::string(schema_migrations[v])); !ran)
        return ran;
    }
    // With no row, this builds "INSERT INTO schema_version VALUES (3)"; with a row, it builds
    // "UPDATE schema_version SET version = 3".
    std::string record =
        has_row ? "UPDATE schema_version SET version = " : "INSERT INTO schema_version VALUES (";
    record += std::to_string(schema_migrations.size());
    if (!has_row)
      record += ")";
    return exec(record);
  };
  // The ROLLBACK result is ignored; if it fails, the connection is still inside a transaction and
  // release closes it.
  if (auto done = steps(); !done) {
    (void)exec("ROLLBACK");
    return done;
  }
  return exec("COMMIT");
}

StoreResult<std::optional<AccountRecord>> PostgresStorage::account_where(const char* sql,
                                                                         std::string_view value) {
  // Only the first row is read, in column order id, email, password_hash.
  return query(sql, {std::string(value)})
      .transform([](const QueryResult& result) -> std::optional<AccountRecord> {
        if (PQntuples(result.get()) == 0)
          return std::nullopt;
        return AccountRecord{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1),
                             PQgetvalue(result.get(), 0, 2)};
      });
}

StoreResult<std::optional<AccountRecord>> PostgresStorage::account_by_id(std::string_view id) {
  return account_where("SELECT id, email, password_hash FROM accounts WHERE id = $1", id);
}

StoreResult<std::optional<AccountRecord>> PostgresStorage::account_by_email(
    std::string_view email) {
  return account_where("SELECT id, email, password_hash FROM accounts WHERE email = $1", email);
}

StoreResult<void> PostgresStorage::put_code(std::string_view email, std::string_view code_hash,
                                            std::int64_t expires_at) {
  // One code per email: a new code replaces the hash and the expiry and resets tries to 0.
  return execute(
      "INSERT INTO codes (email, code_hash, expires_at, tries) VALUES ($1, $2, $3, 0) "
      "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, "
      "expires_at = excluded.expires_at, tries = 0",
      {std::string(email), std::string(code_hash), std::to_string(expires_at)});
}

StoreResult<void> PostgresStorage::drop_code(std::string_view email) {
  return execute("DELETE FROM codes WHERE email = $1", {std::string(email)});
}

StoreResult<std::optional<CodeTry>> PostgresStorage::count_code_try(std::string_view email,
                                                                    std::int64_t now,
                                                                    int max_tries) {
  // The check and the increment happen in one statement. With max_tries 5, a row at 4 tries
  // returns 5; the next call matches no row. No code, an expired code and tries used up all give
  // none alike.
  return query(
             "UPDATE codes SET tries = tries + 1 WHERE email = $1 AND expires_at > $2 AND "
             "tries < $3 RETURNING code_hash, tries",
             {std::string(email), std::to_string(now), std::to_string(max_tries)})
      .transform([](const QueryResult& result) -> std::optional<CodeTry> {
        if (PQntuples(result.get()) == 0)
          return std::nullopt;
        return CodeTry{PQgetvalue(result.get(), 0, 0), std::stoi(PQgetvalue(result.get(), 0, 1))};
      });
}

StoreResult<CreateOutcome> PostgresStorage::create_account(const AccountRecord& account,
                                                           std::string_view code_hash,
                                                           std::int64_t now) {
  auto conn = acquire();
  if (!conn)
    return fail(conn.error());
  Lease lease(*this, *conn);
  PGconn* c = lease.get();
  // The ROLLBACK result is dropped; a connection still inside a transaction is closed by release.
  auto rollback = [c]() { ResultHandle(PQexec(c, "ROLLBACK"), &PQclear); };
  ResultHandle begun(PQexec(c, "BEGIN"), &PQclear);
  if (!ok(begun))
    return fail(error_of(begun.get(), c));
  // Deleting the row is what uses up the code: it happens only if the hash matches and the code
  // has not expired.
  auto taken = run(c, "DELETE FROM codes WHERE email = $1 AND code_hash = $2 AND expires_at > $3",
                   {account.email, std::string(code_hash), std::to_string(now)});
  if (!ok(taken)) {
    StoreError error = error_of(taken.get(), c);
    rollback();
    return fail(error);
  }
  // No deleted row covers a wrong hash, an expired code and a missing code.
  if (std::string(PQcmdTuples(taken.get())) != "1") {
    rollback();
    return CreateOutcome::CodeGone;
  }
  // On a conflict no row is inserted and the outcome is EmailTaken, but the transaction still
  // commits, so the code is used up even then.
  auto inserted = run(c,
                      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ($1, $2, "
                      "$3, $4) ON CONFLICT DO NOTHING",
                      {account.id, account.email, account.password_hash, std::to_string(now)});
  if (!ok(inserted)) {
    StoreError error = error_of(inserted.get(), c);
    rollback();
    return fail(error);
  }
  CreateOutcome outcome = std::string(PQcmdTuples(inserted.get())) == "1"
                              ? CreateOutcome::Created
                              : CreateOutcome::EmailTaken;
  ResultHandle committed(PQexec(c, "COMMIT"), &PQclear);
  if (!ok(committed))
    return fail(error_of(committed.get(), c));
  return outcome;
}

StoreResult<std::optional<std::int64_t>> PostgresStorage::take_from_counter(std::string_view key,
                                                                            std::string_view period,
                                                                            std::int64_t limit) {
  // A limit of zero or less refuses every take without touching the database.
  if (limit <= 0)
    return std::optional<std::int64_t>();
  // The first take inserts a count of 1; later takes add 1 only while the count is below the
  // limit. With limit 3, the counts returned are 1, 2 and 3, then none.
  return query(
             "INSERT INTO counters (key, period, count) VALUES ($1, $2, 1) "
             "ON CONFLICT (key, period) DO UPDATE SET count = counters.count + 1 "
             "WHERE counters.count < $3 RETURNING count",
             {std::string(key), std::string(period), std::to_string(limit)})
      .transform([](const QueryResult& result) -> std::optional<std::int64_t> {
        if (PQntuples(result.get()) == 0)
          return std::nullopt;
        return std::stoll(PQgetvalue(result.get(), 0, 0));
      });
}

StoreResult<void> PostgresStorage::give_back_to_counter(std::string_view key,
                                                        std::string_view period) {
  // Never goes below 0; a missing row is left missing.
  return execute(
      "UPDATE counters SET count = count - 1 WHERE key = $1 AND period = $2 AND count > 0",
      {std::string(key), std::string(period)});
}

StoreResult<std::int64_t> PostgresStorage::counter_value(std::string_view key,
                                                         std::string_view period) {
  return query("SELECT count FROM counters WHERE key = $1 AND period = $2",
               {std::string(key), std::string(period)})
      .transform([](const QueryResult& result) -> std::int64_t {
        // A counter never taken from reads as 0.
        if (PQntuples(result.get()) == 0)
          return 0;
        return std::stoll(PQgetvalue(result.get(), 0, 0));
      });
}

StoreResult<void> PostgresStorage::forget_before(std::string_view period, std::int64_t now) {
  // Periods are compared as text, so they must sort as text in time order. Codes are cleared only
  // if the counter delete succeeded.
  return execute("DELETE FROM counters WHERE period < $1", {std::string(period)}).and_then([&] {
    return execute("DELETE FROM codes WHERE expires_at <= $1", {std::to_string(now)});
  });
}

StoreResult<std::string> PostgresStorage::service_key() {
  // The first call stores its new key. Later calls generate a key too, but the no-op update keeps
  // the stored value, and unlike DO NOTHING it still lets RETURNING give back that stored value.
  return query(
             "INSERT INTO service_keys (name, value) VALUES ('code', $1) "
             "ON CONFLICT (name) DO UPDATE SET value = service_keys.value RETURNING value",
             {new_secret_key()})
      .transform(
          [](const QueryResult& result) { return std::string(PQgetvalue(result.get(), 0, 0)); });
}

}  // namespace hearthkin::proxy

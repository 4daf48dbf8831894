#include "proxy/storage/postgres_storage.h"

#include <libpq-fe.h>

#include <array>
#include <utility>

#include "proxy/core/secrets.h"
#include "proxy/storage/schema.h"

namespace hearthkin::proxy {
namespace {

constexpr std::size_t max_idle = 16;

// The statements, by their slot in each connection's prepared set.
enum Sql : std::size_t {
  AccountById,
  AccountByEmail,
  PutCode,
  DropCode,
  CountCodeTry,
  CreateAccount,
  TakeFromCounter,
  GiveBackToCounter,
  CounterValue,
  ForgetBefore,
  ServiceKey,
  ForgetServiceKey,
  CodeKeyCheck,
  MakeCodeKeyCheck,
  SqlCount,
};

constexpr std::array<const char*, SqlCount> sql_text = {
    "SELECT id, email, password_hash FROM accounts WHERE id = $1",
    "SELECT id, email, password_hash FROM accounts WHERE email = $1",
    "INSERT INTO codes (email, code_hash, expires_at, tries) VALUES ($1, $2, $3, 0) "
    "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, "
    "expires_at = excluded.expires_at, tries = 0",
    "DELETE FROM codes WHERE email = $1",
    "UPDATE codes SET tries = tries + 1 WHERE email = $1 AND expires_at > $2 AND "
    "tries < $3 RETURNING code_hash, tries",
    // One statement, so both happen or neither; the code stays consumed for a taken address.
    "WITH taken AS (DELETE FROM codes WHERE email = $2 AND code_hash = $4 AND expires_at > $5 "
    "RETURNING email), "
    "made AS (INSERT INTO accounts (id, email, password_hash, created_at) "
    "SELECT $1, email, $3, $5 FROM taken ON CONFLICT DO NOTHING RETURNING id) "
    "SELECT (SELECT count(*) FROM taken), (SELECT count(*) FROM made)",
    "INSERT INTO counters (key, period, count) VALUES ($1, $2, 1) "
    "ON CONFLICT (key, period) DO UPDATE SET count = counters.count + 1 "
    "WHERE counters.count < $3 RETURNING count",
    "UPDATE counters SET count = count - 1 WHERE key = $1 AND period = $2 AND count > 0",
    "SELECT count FROM counters WHERE key = $1 AND period = $2",
    "WITH old AS (DELETE FROM counters WHERE period < $1) DELETE FROM codes WHERE expires_at <= $2",
    "INSERT INTO service_keys (name, value) VALUES ('code', $1) "
    "ON CONFLICT (name) DO UPDATE SET value = service_keys.value RETURNING value",
    "DELETE FROM service_keys WHERE name = 'code'",
    "SELECT value FROM service_keys WHERE name = 'code-check'",
    // DO UPDATE, not DO NOTHING: it returns the row another instance has just committed.
    "INSERT INTO service_keys (name, value) VALUES ('code-check', $1) "
    "ON CONFLICT (name) DO UPDATE SET value = service_keys.value RETURNING value",
};

}  // namespace

// A pooled connection, handed back when it goes out of scope unless it broke.
class PostgresStorage::Lease {
 public:
  Lease(PostgresStorage& owner, std::unique_ptr<PostgresConnection> connection)
      : owner_(owner), connection_(std::move(connection)) {}
  ~Lease() { owner_.release(std::move(connection_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PostgresConnection& operator*() const { return *connection_; }

 private:
  PostgresStorage& owner_;
  std::unique_ptr<PostgresConnection> connection_;
};

StoreResult<std::unique_ptr<PostgresStorage>> PostgresStorage::open(const std::string& url) {
  std::unique_ptr<PostgresStorage> storage(new PostgresStorage(url));
  if (auto migrated = storage->migrate(); !migrated)
    return fail(migrated.error());
  // Where the connection went, as libpq resolved it; the password is not among these.
  auto connection = storage->acquire();
  if (!connection)
    return fail(connection.error());
  PGconn* conn = (*connection)->get();
  auto text = [](const char* value) { return std::string(value ? value : "?"); };
  storage->location_ = "PostgreSQL, database " + text(PQdb(conn)) + " on " + text(PQhost(conn)) +
                       " port " + text(PQport(conn)) + " as user " + text(PQuser(conn));
  storage->release(std::move(*connection));
  return storage;
}

PostgresStorage::~PostgresStorage() = default;

StoreResult<std::unique_ptr<PostgresConnection>> PostgresStorage::acquire() {
  {
    std::lock_guard hold(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<PostgresConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->usable())
        return connection;
    }
  }
  return PostgresConnection::connect(url_);
}

void PostgresStorage::release(std::unique_ptr<PostgresConnection> connection) {
  if (!connection->reusable())
    return;
  std::lock_guard hold(mutex_);
  if (idle_.size() < max_idle)
    idle_.push_back(std::move(connection));
}

StoreResult<PostgresResult> PostgresStorage::query(std::size_t slot, bool read_only,
                                                   std::initializer_list<std::string> params) {
  for (int attempt = 0;; ++attempt) {
    auto connection = acquire();
    if (!connection)
      return fail(connection.error());
    Lease lease(*this, std::move(*connection));
    PostgresAnswer answer = (*lease).run(slot, sql_text[slot], params);
    bool again =
        answer.delivery == Delivery::NotRun || (answer.delivery == Delivery::Unknown && read_only);
    if (!again || attempt > 0)
      return std::move(answer.result);
  }
}

StoreResult<void> PostgresStorage::migrate() {
  auto connection = acquire();
  if (!connection)
    return fail(connection.error());
  Lease lease(*this, std::move(*connection));
  PostgresConnection& db = *lease;
  auto exec = [&db](const std::string& sql) -> StoreResult<void> {
    return db.exec(sql).transform([](const PostgresResult&) {});
  };
  // An up-to-date schema needs no write, so a read-only database still opens.
  {
    auto current = db.exec(
        "SELECT version FROM schema_version WHERE to_regclass('schema_version') IS NOT NULL");
    if (current && PQntuples(current->get()) == 1 &&
        std::string(PQgetvalue(current->get(), 0, 0)) == std::to_string(schema_migrations.size()))
      return {};
    // A database that cannot be reached is not worth a migration's try.
    if (!current && current.error().kind == StoreError::Kind::Unavailable)
      return fail(current.error());
  }
  if (auto begun = exec("BEGIN"); !begun)
    return begun;
  // One instance migrates at a time; the others wait here and then find nothing to do.
  auto steps = [&]() -> StoreResult<void> {
    if (auto locked = exec("SELECT pg_advisory_xact_lock(72410105)"); !locked)
      return locked;
    if (auto made = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !made)
      return made;
    auto current = db.exec("SELECT version FROM schema_version");
    if (!current)
      return fail(current.error());
    std::size_t version = 0;
    bool has_row = PQntuples(current->get()) > 0;
    if (has_row)
      version = static_cast<std::size_t>(std::stoll(PQgetvalue(current->get(), 0, 0)));
    if (version > schema_migrations.size()) {
      return fail(StoreError{StoreError::Kind::Failed, "the database has schema version " +
                                                           std::to_string(version) +
                                                           ", newer than this program knows"});
    }
    for (std::size_t v = version; v < schema_migrations.size(); ++v) {
      if (auto ran = exec(std::string(schema_migrations[v])); !ran)
        return ran;
    }
    std::string record =
        has_row ? "UPDATE schema_version SET version = " : "INSERT INTO schema_version VALUES (";
    record += std::to_string(schema_migrations.size());
    if (!has_row)
      record += ")";
    return exec(record);
  };
  if (auto done = steps(); !done) {
    (void)exec("ROLLBACK");
    return done;
  }
  return exec("COMMIT");
}

StoreResult<std::optional<AccountRecord>> PostgresStorage::account_where(std::size_t slot,
                                                                         std::string_view value) {
  return query(slot, true, {std::string(value)})
      .transform([](const PostgresResult& result) -> std::optional<AccountRecord> {
        if (PQntuples(result.get()) == 0)
          return std::nullopt;
        return AccountRecord{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1),
                             PQgetvalue(result.get(), 0, 2)};
      });
}

StoreResult<std::optional<AccountRecord>> PostgresStorage::account_by_id(std::string_view id) {
  return account_where(AccountById, id);
}

StoreResult<std::optional<AccountRecord>> PostgresStorage::account_by_email(
    std::string_view email) {
  return account_where(AccountByEmail, email);
}

StoreResult<void> PostgresStorage::put_code(std::string_view email, std::string_view code_hash,
                                            std::int64_t expires_at) {
  return query(PutCode, false,
               {std::string(email), std::string(code_hash), std::to_string(expires_at)})
      .transform([](const PostgresResult&) {});
}

StoreResult<void> PostgresStorage::drop_code(std::string_view email) {
  return query(DropCode, false, {std::string(email)}).transform([](const PostgresResult&) {});
}

StoreResult<void> PostgresStorage::forget_service_key() {
  return query(ForgetServiceKey, false, {}).transform([](const PostgresResult&) {});
}

StoreResult<std::optional<CodeTry>> PostgresStorage::count_code_try(std::string_view email,
                                                                    std::int64_t now,
                                                                    int max_tries) {
  return query(CountCodeTry, false,
               {std::string(email), std::to_string(now), std::to_string(max_tries)})
      .transform([](const PostgresResult& result) -> std::optional<CodeTry> {
        if (PQntuples(result.get()) == 0)
          return std::nullopt;
        return CodeTry{PQgetvalue(result.get(), 0, 0), std::stoi(PQgetvalue(result.get(), 0, 1))};
      });
}

StoreResult<CreateOutcome> PostgresStorage::create_account(const AccountRecord& account,
                                                           std::string_view code_hash,
                                                           std::int64_t now) {
  return query(CreateAccount, false,
               {account.id, account.email, account.password_hash, std::string(code_hash),
                std::to_string(now)})
      .transform([](const PostgresResult& result) {
        if (std::string(PQgetvalue(result.get(), 0, 0)) != "1")
          return CreateOutcome::CodeGone;
        return std::string(PQgetvalue(result.get(), 0, 1)) == "1" ? CreateOutcome::Created
                                                                  : CreateOutcome::EmailTaken;
      });
}

StoreResult<std::optional<std::int64_t>> PostgresStorage::take_from_counter(std::string_view key,
                                                                            std::string_view period,
                                                                            std::int64_t limit) {
  if (limit <= 0)
    return std::optional<std::int64_t>();
  return query(TakeFromCounter, false,
               {std::string(key), std::string(period), std::to_string(limit)})
      .transform([](const PostgresResult& result) -> std::optional<std::int64_t> {
        if (PQntuples(result.get()) == 0)
          return std::nullopt;
        return std::stoll(PQgetvalue(result.get(), 0, 0));
      });
}

StoreResult<void> PostgresStorage::give_back_to_counter(std::string_view key,
                                                        std::string_view period) {
  return query(GiveBackToCounter, false, {std::string(key), std::string(period)})
      .transform([](const PostgresResult&) {});
}

StoreResult<std::int64_t> PostgresStorage::counter_value(std::string_view key,
                                                         std::string_view period) {
  return query(CounterValue, true, {std::string(key), std::string(period)})
      .transform([](const PostgresResult& result) -> std::int64_t {
        if (PQntuples(result.get()) == 0)
          return 0;
        return std::stoll(PQgetvalue(result.get(), 0, 0));
      });
}

StoreResult<void> PostgresStorage::forget_before(std::string_view period, std::int64_t now) {
  return query(ForgetBefore, false, {std::string(period), std::to_string(now)})
      .transform([](const PostgresResult&) {});
}

StoreResult<std::string> PostgresStorage::service_key() {
  return query(ServiceKey, false, {new_secret_key()}).transform([](const PostgresResult& result) {
    return std::string(PQgetvalue(result.get(), 0, 0));
  });
}

StoreResult<std::string> PostgresStorage::code_key_check(std::string_view proposed) {
  // Read first, so that a read-only database that has one still answers.
  auto stored = query(CodeKeyCheck, true, {});
  if (!stored)
    return fail(stored.error());
  if (PQntuples(stored->get()) == 1)
    return std::string(PQgetvalue(stored->get(), 0, 0));
  return query(MakeCodeKeyCheck, true, {std::string(proposed)})
      .transform(
          [](const PostgresResult& result) { return std::string(PQgetvalue(result.get(), 0, 0)); });
}

std::string PostgresStorage::location() const {
  return location_;
}

}  // namespace hearthkin::proxy

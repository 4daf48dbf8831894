/*
 * Exercises AccountService against both SQLite and PostgreSQL storage: code requests and
 * registration, credential checks and their cache, the client and account throttles, the two queue
 * lanes of the hash pool, daily counters, the code key and storage faults. Each test on
 * AccountServiceTest gets a service wired to a capturing mailer, a HashGate around password
 * hashing, a credential cache and a one-thread WorkPool. A fixture clock that the test moves by
 * hand drives all of them. Asynchronous checks report through Answer objects. Holding the gate
 * parks the pool's thread inside a hash, so a test can queue work behind it and watch order,
 * refusals and shared results. The fault fixtures at the end put the database into broken states
 * directly.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "engine_fixture.h"
#include "proxy/accounts/account_service.h"
#include "proxy/accounts/email_address.h"
#include "proxy/core/work_pool.h"
#include "proxy/storage/schema.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::Engine;
using testing::EngineTest;

// Keeps every code it is asked to send; can be told to refuse.
class CapturingMailer : public Mailer {
 public:
  // Records the latest code per address and counts sends. While a refusal is set, nothing is
  // recorded or counted and the stored error is returned, so a refused send leaves code_for and
  // sent unchanged. The third argument is ignored.
  Result<void, MailError> send_code(const std::string& email, const std::string& code,
                                    int) override {
    std::lock_guard hold(mutex_);
    if (refuse_)
      return fail(*refuse_);
    codes_[email] = code;
    ++sent_;
    return {};
  }
  // For an address never mailed this answers an empty string, and operator[] inserts that empty
  // entry into the map.
  std::string code_for(const std::string& email) {
    std::lock_guard hold(mutex_);
    return codes_[email];
  }
  int sent() {
    std::lock_guard hold(mutex_);
    return sent_;
  }
  // Passing std::nullopt turns refusal off again. Until then, every send returns the stored error.
  void refuse(std::optional<MailError> error) {
    std::lock_guard hold(mutex_);
    refuse_ = std::move(error);
  }

 private:
  // One mutex guards the map, the refusal and the count, so every member may be called from any
  // thread.
  std::mutex mutex_;
  std::map<std::string, std::string> codes_;
  std::optional<MailError> refuse_;
  int sent_ = 0;
};

// Counts the Argon2id calls and can hold them, so a test sees what is hashed and
// decides what is still running.
class HashGate {
 public:
  // Wraps the library's hash_password and verify_password so each call first passes the gate. Only
  // the verify path bumps verifies_, so verifies() counts password checks, while entered_ counts
  // both kinds. The lambdas capture this, so the gate must outlive every service built with them.
  PasswordHashing hashing() {
    return PasswordHashing{[this](std::string_view password) {
                             pass();
                             return hash_password(password);
                           },
                           [this](std::string_view hash, std::string_view password) {
                             pass();
                             ++verifies_;
                             return verify_password(hash, password);
                           }};
  }
  int verifies() const { return verifies_.load(); }
  // Resets entered_ so wait_for_entered counts only calls that arrive after this hold. A call
  // already past the gate is not stopped.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    entered_ = 0;
  }
  // Wakes every call parked in pass(). TearDown calls this first so that a held hash cannot keep
  // the pool's thread from joining.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Whether `count` calls are waiting at the held gate.
  bool wait_for_entered(int count) {
    // Gives up after 30 s and returns false instead of hanging, so the ASSERT_TRUE around it turns
    // a wake-up that never came into a failure.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&]() { return entered_ >= count; });
  }

 private:
  // Counts the arrival and notifies before blocking, so wait_for_entered can see a call that is
  // now stuck. When the gate is open, the wait returns at once. The lock is dropped when pass
  // returns, so the hashing itself runs unlocked.
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this]() { return !held_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  // Atomic because the test thread reads it without the mutex while the pool's thread increments
  // it.
  std::atomic<int> verifies_ = 0;
};

// A folder of its own for the code key file, whichever engine runs.
class TemporaryFolder {
 public:
  // Takes the folder name from the first 12 characters of a fresh secret key, which keeps several
  // folders in one test apart. create_directories throws on failure, so a folder that cannot be
  // made fails the test at construction.
  TemporaryFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("hearthkin-account-test-" + new_secret_key().substr(0, 12))) {
    std::filesystem::create_directories(path_);
  }
  // Removes the whole tree, including any key file or outbox written into it.
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One answer of an asynchronous call, awaited with a generous bound.
template <class T>
class Answer {
 public:
  // The callback captures the shared promise, not the Answer, so it stays valid after the Answer
  // is copied, moved or destroyed. It may be called once only: a second set_value throws
  // std::future_error.
  std::function<void(T)> done() {
    return [promise = promise_](T value) { promise->set_value(std::move(value)); };
  }
  // With a zero bound this only tells whether the answer is already set. Tests use that to prove a
  // reply was given before the starting call returned.
  bool ready_within(std::chrono::seconds bound = std::chrono::seconds(30)) const {
    return future_.wait_for(bound) == std::future_status::ready;
  }
  // On timeout it records a test failure and returns a default-constructed T rather than blocking.
  // Because the future is shared, get may be called repeatedly and on copies, and each call copies
  // the value out.
  T get() {
    if (!ready_within()) {
      ADD_FAILURE() << "no answer within 30 s";
      return T{};
    }
    return future_.get();
  }

 private:
  // promise_ is declared before future_ so that it already exists when future_'s initializer calls
  // get_future.
  std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
  std::shared_future<T> future_ = promise_->get_future().share();
};

using Kind = CredentialCheck::Kind;

// Passes every call on to the real storage until it is cut off; then every call fails,
// so a test sees whether an answer needed storage at all.
class CuttableStorage : public Storage {
 public:
  // Keeps a reference only, so the wrapped storage must outlive this wrapper.
  explicit CuttableStorage(Storage& inner) : inner_(inner) {}
  // off_ is atomic because checks queued on the pool read it on another thread while the test
  // flips it.
  void cut(bool off) { off_ = off; }

  StoreResult<std::optional<AccountRecord>> account_by_id(std::string_view id) override {
    return pass([&]() { return inner_.account_by_id(id); });
  }
  StoreResult<std::optional<AccountRecord>> account_by_email(std::string_view email) override {
    return pass([&]() { return inner_.account_by_email(email); });
  }
  StoreResult<void> put_code(std::string_view email, std::string_view code_hash,
                             std::int64_t expires_at) override {
    return pass([&]() { return inner_.put_code(email, code_hash, expires_at); });
  }
  StoreResult<void> drop_code(std::string_view email) override {
    return pass([&]() { return inner_.drop_code(email); });
  }
  StoreResult<std::optional<CodeTry>> count_code_try(std::string_view email, std::int64_t now,
                                                     int max_tries) override {
    return pass([&]() { return inner_.count_code_try(email, now, max_tries); });
  }
  StoreResult<CreateOutcome> create_account(const AccountRecord& account,
                                            std::string_view code_hash, std::int64_t now) override {
    return pass([&]() { return inner_.create_account(account, code_hash, now); });
  }
  StoreResult<std::optional<std::int64_t>> take_from_counter(std::string_view key,
                                                             std::string_view period,
                                                             std::int64_t limit) override {
    return pass([&]() { return inner_.take_from_counter(key, period, limit); });
  }
  StoreResult<void> give_back_to_counter(std::string_view key, std::string_view period) override {
    return pass([&]() { return inner_.give_back_to_counter(key, period); });
  }
  StoreResult<std::int64_t> counter_value(std::string_view key, std::string_view period) override {
    return pass([&]() { return inner_.counter_value(key, period); });
  }
  StoreResult<void> forget_before(std::string_view period, std::int64_t now) override {
    return pass([&]() { return inner_.forget_before(period, now); });
  }
  StoreResult<std::string> service_key() override {
    return pass([&]() { return inner_.service_key(); });
  }
  StoreResult<void> forget_service_key() override {
    return pass([&]() { return inner_.forget_service_key(); });
  }
  StoreResult<std::string> code_key_check(std::string_view proposed) override {
    return pass([&]() { return inner_.code_key_check(proposed); });
  }
  // location is passed through even while cut off; it is the one member that never fails.
  std::string location() const override { return inner_.location(); }

 private:
  // The failure converts into whatever StoreResult type the wrapped call returns, deduced through
  // decltype(call()). While cut off, the wrapped call never runs.
  template <class F>
  auto pass(F&& call) -> decltype(call()) {
    if (off_)
      return fail(StoreError{StoreError::Kind::Unavailable, "cut off by the test"});
    return call();
  }

  Storage& inner_;
  std::atomic<bool> off_ = false;
};

// Runs SQL on the test database directly, for what Storage does not offer.
bool run_sql(Engine engine, const std::string& url, const std::filesystem::path& sqlite_file,
             const std::string& sql, std::string* first_value = nullptr) {
  // Opens a fresh connection for each call and steps once. For SQLite only the first statement in
  // sql is prepared, and only column 0 of the first row is read. For Postgres the first cell of
  // the first row is copied. first_value is left untouched when no row comes back. The function
  // answers false on any open, prepare, step or result error.
  if (engine == Engine::Sqlite) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(sqlite_file.c_str(), &db) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    int code = ok ? sqlite3_step(st) : SQLITE_ERROR;
    ok = ok && (code == SQLITE_ROW || code == SQLITE_DONE);
    // The column text is copied into the string here because the pointer stops being valid once
    // the statement is finalized below.
    if (ok && code == SQLITE_ROW && first_value != nullptr)
      *first_value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // sqlite3_finalize accepts a null statement and sqlite3_close must run even after a failed
    // open, so this cleanup runs on every path.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
  }
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* result = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
  if (ok && first_value != nullptr && PQntuples(result) > 0)
    *first_value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  return ok;
}

class AccountServiceTest : public EngineTest {
 protected:
  // Returns early when the engine is skipped or setup already failed. The limits are set small so
  // tests reach them within a few calls: 4 code requests per address and 6 per client, 10 failed
  // sign-ins per client, 5 per account, 3 chat turns and 2 transcriptions a day. The code key file
  // lives in this fixture's own folder, so every test starts without one.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    settings_.daily_limit = 3;
    settings_.daily_transcription_limit = 2;
    settings_.code_requests_per_address = 4;
    settings_.code_requests_per_client = 6;
    settings_.failed_signins_per_client = 10;
    settings_.failed_signins_per_account = 5;
    settings_.code_key_file = (keys_.path() / "code.key").string();
    service_ = make_service(*storage_, cache_);
    // open is handed the callback that deletes the database copy of the service key.
    // TheCodeKeyMovesFromTheDatabaseIntoItsFile checks that the table is empty after opening.
    auto opened = service_->open(forget_database_key());
    ASSERT_TRUE(opened.ok()) << opened.error();
  }

  // The gate is released before shedding and joining: a hash held in pass() would otherwise keep
  // the pool's only thread from ever returning, and join would hang.
  void TearDown() override {
    gate_.release();
    pool_.shed();
    pool_.join();
    EngineTest::TearDown();
  }

  // Every service a test builds shares settings_, mailer_, the gate's hashing and the clock now_.
  // Only the storage and the cache vary, so a test can cut storage off or run a second instance
  // against the same database.
  std::unique_ptr<AccountService> make_service(Storage& storage, CredentialCache& cache) {
    return std::make_unique<AccountService>(
        settings_, storage, mailer_, cache, [this]() { return now_; }, gate_.hashing());
  }

  // A failed DELETE is reported as a StoreError of kind Failed, which lets open see that the key
  // could not be removed.
  std::function<StoreResult<void>()> forget_database_key() {
    return [this]() -> StoreResult<void> {
      if (!sql("DELETE FROM service_keys"))
        return fail(StoreError{StoreError::Kind::Failed, "could not delete the key"});
      return {};
    };
  }
  // Passes both the URL and the SQLite file under folder_, and run_sql picks one by the engine
  // under test.
  bool sql(const std::string& text, std::string* first_value = nullptr) {
    return run_sql(GetParam(), url_, folder_ / "proxy.db", text, first_value);
  }

  // Moves both clocks: now_ is what the service reads, and steady_now_ times cache_ entries. Tests
  // that assign now_ alone age codes, counters and windows while cache entries keep their age.
  void advance(std::chrono::seconds by) {
    now_ += by;
    steady_now_ += by;
  }
  std::int64_t now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }

  ServiceReply request(const std::string& email, const std::string& client = "127.0.0.1") {
    return service_->request_code(json{{"email", email}}.dump(), client);
  }
  // Expects status 200 for every outcome: a refused code or password is reported as ok false in
  // the body, not through the status.
  json verify(const std::string& email, const std::string& code, const std::string& password) {
    ServiceReply reply = service_->verify_code(
        json{{"code", code}, {"email", email}, {"password", password}}.dump(), "127.0.0.1");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  // Registers and answers the new account id.
  std::string register_account(const std::string& email, const std::string& password) {
    // Looks up the mailed code under the normalised address, falling back to the raw text when
    // normalisation fails.
    EXPECT_EQ(request(email).status, 200);
    json answer = verify(email, mailer_.code_for(normalize_email(email).value_or(email)), password);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["accountId"].get<std::string>();
  }
  json validate(const std::string& user, const std::string& password) {
    // The synchronous path. It answers in the body even for wrong credentials, so the status is
    // always expected to be 200.
    ServiceReply reply = service_->validate(BasicCredentials{user, password});
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  }
  // Starts a check on the fixture's pool.
  Answer<CredentialCheck> start_check(const std::string& user, const std::string& password,
                                      const std::string& client = "192.0.2.1",
                                      AccountService* service = nullptr) {
    // A null service means the fixture's own. The answer may already be set when this returns,
    // whenever the service replies on the calling thread.
    Answer<CredentialCheck> answer;
    (service ? *service : *service_)
        .check_credentials(BasicCredentials{user, password}, client, pool_, answer.done());
    return answer;
  }
  // Blocks up to 30 s for the answer.
  CredentialCheck check(const std::string& user, const std::string& password,
                        const std::string& client = "192.0.2.1",
                        AccountService* service = nullptr) {
    return start_check(user, password, client, service).get();
  }
  // Waits until what is queued on the one-thread pool before now has run.
  void drain_pool() {
    // Posts a marker job behind whatever is queued. With one thread running jobs in order, the
    // marker's run means every earlier job, such as a background re-check of a cache entry, has
    // finished. The flag tells whether the job ran rather than being shed.
    Answer<bool> drained;
    ASSERT_TRUE(pool_.post([done = drained.done()](bool run) { done(run); }));
    EXPECT_TRUE(drained.get());
  }

  ProxySettings settings_;
  TemporaryFolder keys_;
  CapturingMailer mailer_;
  HashGate gate_;
  // Starts at the real steady time and is only moved by advance().
  std::chrono::steady_clock::time_point steady_now_ = std::chrono::steady_clock::now();
  // Five-minute entries and room for 1000 of them, timed by steady_now_ so that advance() ages
  // entries deterministically.
  CredentialCache cache_{std::chrono::minutes(5), 1000, [this]() { return steady_now_; }};
  // Starts the service clock at a fixed instant, so the day and hour boundaries the tests cross
  // fall in the same places on every run.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1800000000);
  // Rebuilt by tests that need cut-off storage or changed settings. TearDown does not touch it.
  std::unique_ptr<AccountService> service_;
  // One thread: a job queued later runs after an earlier one.
  WorkPool pool_{1, 64};
};

// Wrong member types, a missing member and text that is not JSON each get 400 validation_error.
// The short address a@b gets the mail-style "Invalid `to` field" text. Only the last, well-formed
// case reaches the mailer, so exactly one send is recorded, and its code has six characters.
TEST_P(AccountServiceTest, RequestChecksTheAddressFirst) {
  struct Case {
    std::string body;
    int status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {R"({"email":"not-an-address"})", 400, "validation_error"},
      {R"({"email":"a@b"})", 400, "Invalid `to` field"},
      {R"({"email":42})", 400, "validation_error"},
      {R"({})", 400, "validation_error"},
      {"not json", 400, "validation_error"},
      {R"({"email":"ok@example.com"})", 200, "\"ok\":true"},
  };
  for (const Case& c : cases) {
    ServiceReply reply = service_->request_code(c.body, "127.0.0.1");
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
  }
  EXPECT_EQ(mailer_.sent(), 1);
  EXPECT_EQ(mailer_.code_for("ok@example.com").size(), 6u);
}

// Registers under a mixed-case address. The account is stored under the lower-cased form, so a
// later request for that form is refused with 409. The id is "acc_" plus twenty characters, 24 in
// all. Only an Argon2id hash is kept, and the password text appears nowhere in it.
TEST_P(AccountServiceTest, RegistrationCreatesAnAccountOnce) {
  std::string id = register_account("Mika@Example.com", "correct horse");
  EXPECT_TRUE(id.starts_with("acc_")) << id;
  EXPECT_EQ(id.size(), 24u);

  ServiceReply again = request("mika@example.com");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("Account already exists"), std::string::npos);

  auto stored = storage_->account_by_id(id);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->email, "mika@example.com");
  EXPECT_TRUE((*stored)->password_hash.starts_with("$argon2id$")) << (*stored)->password_hash;
  EXPECT_EQ((*stored)->password_hash.find("correct horse"), std::string::npos);
}

// A short password, a wrong code and an address that never asked for a code all give exactly the
// same body, so the reply does not say which part failed. The wrong code is chosen so it can never
// equal the real one.
TEST_P(AccountServiceTest, VerifyRefusesWithBothMembers) {
  ASSERT_EQ(request("a@example.com").status, 200);
  std::string code = mailer_.code_for("a@example.com");
  std::string wrong = code == "000000" ? "000001" : "000000";
  json short_password = verify("a@example.com", code, "1234567");
  EXPECT_EQ(short_password, json({{"ok", false}, {"accountId", ""}}));
  json wrong_code = verify("a@example.com", wrong, "long enough");
  EXPECT_EQ(wrong_code, json({{"ok", false}, {"accountId", ""}}));
  json no_code = verify("b@example.com", code, "long enough");
  EXPECT_EQ(no_code, json({{"ok", false}, {"accountId", ""}}));
  // Eight characters of Japanese text are eight, not twenty-four bytes' worth.
  json japanese = verify("a@example.com", code, "パスワードです");
  EXPECT_EQ(japanese["ok"], false);
  json accepted = verify("a@example.com", code, "パスワードですよ");
  EXPECT_EQ(accepted["ok"], true);
  // A used code is gone.
  EXPECT_EQ(verify("a@example.com", code, "long enough")["ok"], false);

  // A body without the code and password members is malformed rather than wrong, so it gets 400
  // instead of ok false.
  ServiceReply malformed = service_->verify_code(R"({"email":"a@example.com"})", "127.0.0.1");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_NE(malformed.body.find("validation_error"), std::string::npos);
}

// After max_code_tries wrong guesses, even the right code is refused. The next request's code then
// survives max_code_tries - 1 wrong guesses and still registers, which shows the count started
// over with it.
TEST_P(AccountServiceTest, FiveWrongTriesEndTheCode) {
  ASSERT_EQ(request("t@example.com").status, 200);
  std::string code = mailer_.code_for("t@example.com");
  std::string wrong = code == "999999" ? "999998" : "999999";
  for (int i = 0; i < max_code_tries; ++i)
    EXPECT_EQ(verify("t@example.com", wrong, "long enough")["ok"], false);
  EXPECT_EQ(verify("t@example.com", code, "long enough")["ok"], false);

  // A new request gives a fresh code with fresh tries; the old one no longer counts.
  ASSERT_EQ(request("t@example.com").status, 200);
  std::string fresh = mailer_.code_for("t@example.com");
  for (int i = 0; i < max_code_tries - 1; ++i)
    EXPECT_EQ(verify("t@example.com", fresh == wrong ? code : wrong, "long enough")["ok"], false);
  EXPECT_EQ(verify("t@example.com", fresh, "long enough")["ok"], true);
}

// The first request plus at most three redraws make four requests for one address, exactly the
// per-address limit set in SetUp, so the loop can never meet a 429.
TEST_P(AccountServiceTest, ANewRequestReplacesTheOldCode) {
  ASSERT_EQ(request("r@example.com").status, 200);
  std::string first = mailer_.code_for("r@example.com");
  std::string second;
  // Draw until the codes differ, so the check means something.
  for (int i = 0; i < 3 && (second.empty() || second == first); ++i) {
    ASSERT_EQ(request("r@example.com").status, 200);
    second = mailer_.code_for("r@example.com");
  }
  ASSERT_NE(first, second);
  EXPECT_EQ(verify("r@example.com", first, "long enough")["ok"], false);
  EXPECT_EQ(verify("r@example.com", second, "long enough")["ok"], true);
}

// Only now_ moves here. One second past code_minutes the code is refused; one second short of it a
// fresh code still registers. The second request is this address's second of four, so it is not
// rate limited.
TEST_P(AccountServiceTest, CodesExpireAfterTheirMinutes) {
  ASSERT_EQ(request("e@example.com").status, 200);
  std::string code = mailer_.code_for("e@example.com");
  now_ += std::chrono::minutes(settings_.code_minutes) + std::chrono::seconds(1);
  EXPECT_EQ(verify("e@example.com", code, "long enough")["ok"], false);

  ASSERT_EQ(request("e@example.com").status, 200);
  code = mailer_.code_for("e@example.com");
  now_ += std::chrono::minutes(settings_.code_minutes) - std::chrono::seconds(1);
  EXPECT_EQ(verify("e@example.com", code, "long enough")["ok"], true);
}

TEST_P(AccountServiceTest, CodeRequestsAreRateLimited) {
  for (int i = 0; i < settings_.code_requests_per_address; ++i)
    EXPECT_EQ(request("busy@example.com").status, 200);
  ServiceReply limited = request("busy@example.com");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("rate limit"), std::string::npos);
  // Per client address: the same client with other addresses. The refused request above
  // was stopped by the address limit and did not count for the client.
  for (int i = 0; i < settings_.code_requests_per_client - settings_.code_requests_per_address; ++i)
    EXPECT_EQ(request("other" + std::to_string(i) + "@example.com").status, 200);
  EXPECT_EQ(request("fresh@example.com").status, 429);
  EXPECT_EQ(request("fresh@example.com", "10.0.0.9").status, 200);
  // Two hours on, nothing of the burst is left.
  now_ += std::chrono::hours(2);
  EXPECT_EQ(request("busy@example.com").status, 200);
}

// Shows that both code request limits are sliding windows, not clock-hour buckets: a bucket would
// reset when the hour turns twenty seconds in, but the requests stay refused. Each round starts
// two hours after the last with a client of its own, so nothing from the previous round carries
// over. In the per-address round the client reaches only 4 of its 6, so only the address limit
// binds.
TEST_P(AccountServiceTest, CodeRequestWindowsSlideAcrossTheHour) {
  struct Case {
    const char* name;
    int limit;
    bool same_address;  // else the same client with other addresses
  };
  const std::vector<Case> cases = {
      {"per address", settings_.code_requests_per_address, true},
      {"per client", settings_.code_requests_per_client, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Ten seconds before a full hour.
    now_ = std::chrono::system_clock::from_time_t(1800000000 + 7200 * ++round - 10);
    // A new client each round keeps one case's counts out of the other.
    const std::string client = "198.51.100." + std::to_string(round);
    auto address = [&](int i) {
      return c.same_address ? std::string("slide@example.com")
                            : "slide" + std::to_string(round * 100 + i) + "@example.com";
    };
    for (int i = 0; i < c.limit; ++i)
      ASSERT_EQ(request(address(i), client).status, 200) << c.name << " " << i;
    EXPECT_EQ(request(address(c.limit), client).status, 429) << c.name;
    // Twenty seconds later the clock hour has turned, the burst has not gone.
    now_ += std::chrono::seconds(20);
    EXPECT_EQ(request(address(c.limit + 1), client).status, 429) << c.name;
    // Half an hour on, about half of it still counts.
    now_ += std::chrono::minutes(30);
    int accepted = 0;
    // Stops at the first refusal or after limit + 1 acceptances. A window that freed everything
    // therefore fails EXPECT_LT instead of looping on. Address numbers start at limit + 2, so each
    // is new in the per-client round.
    while (accepted <= c.limit && request(address(c.limit + 2 + accepted), client).status == 200)
      ++accepted;
    EXPECT_GT(accepted, 0) << c.name;
    EXPECT_LT(accepted, c.limit) << c.name;
  }
}

// A MailError whose first field is false maps to 502; one with true maps to a 400 validation error
// worded like a bad address. count_code_try at the fixture's starting instant then finds no code,
// so neither refused send left a code that could be verified.
TEST_P(AccountServiceTest, RefusedMailLeavesNoUsableCode) {
  mailer_.refuse(MailError{false, "mail: connection refused"});
  ServiceReply failed = request("m@example.com");
  EXPECT_EQ(failed.status, 502);
  mailer_.refuse(MailError{true, "mail: RCPT failed: 550"});
  ServiceReply rejected = request("m@example.com");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_NE(rejected.body.find("validation_error"), std::string::npos);
  EXPECT_NE(rejected.body.find("Invalid `to` field"), std::string::npos);
  auto left = storage_->count_code_try("m@example.com", 1800000000, max_code_tries);
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(left->has_value());
}

// Covers the id, the address in other letter case, a password one letter off, unknown ids and
// addresses, and text that is no address. Every failure is Wrong with an empty id, with no
// separate answer for an unknown name. validate must give the same JSON as the asynchronous check,
// and absent credentials give ok false.
TEST_P(AccountServiceTest, ChecksAcceptTheIdOrTheAddress) {
  std::string id = register_account("v@example.com", "long enough");
  struct Case {
    std::string user;
    std::string password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {id, "long enough", true},
      {"V@Example.com", "long enough", true},
      {id, "long enougH", false},
      {"acc_nobody", "long enough", false},
      {"nobody@example.com", "long enough", false},
      {"not an address@", "long enough", false},
  };
  for (const Case& c : cases) {
    CredentialCheck checked = check(c.user, c.password);
    EXPECT_EQ(checked.kind, c.ok ? Kind::Valid : Kind::Wrong) << c.user;
    EXPECT_EQ(checked.account_id, c.ok ? id : "") << c.user;
    // The synchronous form answers the same.
    EXPECT_EQ(validate(c.user, c.password), json({{"ok", c.ok}, {"accountId", c.ok ? id : ""}}))
        << c.user;
  }
  ServiceReply none = service_->validate(std::nullopt);
  EXPECT_EQ(json::parse(none.body), json({{"ok", false}, {"accountId", ""}}));
}

// Rebuilds the service on a CuttableStorage wrapping the fixture's storage, so storage can be
// taken away later. Registration leaves the cache empty, and the first check fills one entry. With
// storage cut, the address in other letter case with the same password is answered with no verify
// call, so the cache key folds case. The id is a different key, needs storage and fails. A wrong
// password adds no entry.
TEST_P(AccountServiceTest, ACachedCheckNeedsNoHashAndNoStorage) {
  CuttableStorage storage(*storage_);
  service_ = make_service(storage, cache_);
  ASSERT_TRUE(service_->open().ok());
  std::string id = register_account("Cache@Example.com", "long enough");
  EXPECT_EQ(cache_.size(), 0u);
  ASSERT_EQ(check("cache@example.com", "long enough").kind, Kind::Valid);
  EXPECT_EQ(cache_.size(), 1u);
  const int hashed = gate_.verifies();
  // The address in another case is the same name, answered on this thread.
  storage.cut(true);
  Answer<CredentialCheck> answer;
  service_->check_credentials(BasicCredentials{"CACHE@example.COM", "long enough"}, "192.0.2.9",
                              pool_, answer.done());
  ASSERT_TRUE(answer.ready_within(std::chrono::seconds(0)));
  CredentialCheck cached = answer.get();
  EXPECT_EQ(cached.kind, Kind::Valid);
  EXPECT_EQ(cached.account_id, id);
  EXPECT_EQ(gate_.verifies(), hashed);
  // Uncached, the same cut-off storage fails the check.
  EXPECT_EQ(check(id, "long enough").kind, Kind::StorageFailed);
  storage.cut(false);
  // A wrong password is never cached.
  EXPECT_EQ(check(id, "wrong password").kind, Kind::Wrong);
  EXPECT_EQ(cache_.size(), 1u);
}

// Entries live 5 minutes. With uses 4 minutes apart, the second use comes 8 minutes after the
// hash: it still answers from the entry and queues a re-check, and drain_pool waits for that
// re-check. The stored hash is unchanged, so the re-check renews the entry without a verify. After
// 5 idle minutes the entry is gone and the next check verifies once.
TEST_P(AccountServiceTest, CachedEntriesAreRecheckedInTheBackgroundAndExpire) {
  std::string id = register_account("r@example.com", "long enough");
  ASSERT_EQ(check(id, "long enough").kind, Kind::Valid);
  const int hashed = gate_.verifies();
  // Used every four minutes: past one lifetime a use starts a re-check, which renews the
  // entry without hashing again (the stored hash is unchanged).
  for (int use = 1; use <= 6; ++use) {
    advance(std::chrono::minutes(4));
    CredentialCheck cached = check(id, "long enough");
    EXPECT_EQ(cached.kind, Kind::Valid) << use;
    drain_pool();
  }
  EXPECT_EQ(gate_.verifies(), hashed);
  // Unused for a lifetime: the next check hashes.
  advance(std::chrono::minutes(5));
  EXPECT_EQ(check(id, "long enough").kind, Kind::Valid);
  EXPECT_EQ(gate_.verifies(), hashed + 1);

  // A changed stored hash is checked again: the same password renews the entry, another
  // password ends it.
  struct Change {
    std::string password;
    Kind afterwards;
  };
  int expected = hashed + 1;
  for (const Change& change :
       {Change{"long enough", Kind::Valid}, Change{"changed!", Kind::Wrong}}) {
    // A new hash of change.password is written straight into the row. The stored hash then differs
    // from the one the entry was made with, even when the password is the same.
    ASSERT_TRUE(sql("UPDATE accounts SET password_hash = '" + hash_password(change.password) +
                    "' WHERE id = '" + id + "'"));
    // Within two uses four minutes apart, one is past a lifetime since the last stamp.
    for (int use = 1; use <= 2 && gate_.verifies() == expected; ++use) {
      advance(std::chrono::minutes(4));
      EXPECT_EQ(check(id, "long enough").kind, Kind::Valid) << change.password;
      drain_pool();
    }
    // Each change costs exactly one verify, made by the background re-check. For the same password
    // it renews the entry. For "changed!" it ends the entry, so the check a minute later verifies
    // again in the foreground, is Wrong and costs a second verify.
    EXPECT_EQ(gate_.verifies(), ++expected) << change.password;
    advance(std::chrono::minutes(1));
    EXPECT_EQ(check(id, "long enough").kind, change.afterwards) << change.password;
    if (change.afterwards == Kind::Wrong) {
      EXPECT_EQ(gate_.verifies(), ++expected);
    }
  }
  // Restores the original password and lets the entry expire, so the last part starts from a fresh
  // foreground hash.
  ASSERT_TRUE(sql("UPDATE accounts SET password_hash = '" + hash_password("long enough") +
                  "' WHERE id = '" + id + "'"));
  advance(std::chrono::minutes(5));
  ASSERT_EQ(check(id, "long enough").kind, Kind::Valid);

  // With the pool stopped no re-check can run: the entry ends twice the lifetime after
  // its hash, however often it is used.
  pool_.shed();
  // Uses at 4 and 8 minutes still answer from the entry, although no re-check can be queued. At 10
  // minutes, twice the 5-minute lifetime, the entry has ended, and the fresh check cannot reach
  // the shed pool, so the answer is Shed.
  for (int use = 1; use <= 2; ++use) {
    advance(std::chrono::minutes(4));
    EXPECT_EQ(check(id, "long enough").kind, Kind::Valid) << use;
  }
  advance(std::chrono::minutes(2));
  EXPECT_EQ(check(id, "long enough").kind, Kind::Shed);
}

// The account gets 5 wrong guesses from five different clients, so no client limit is reached.
// Another client then fails 10 times on unknown ids. Both throttles now refuse guesses, yet the
// owner's cached address and password pass from any client, the throttled one included, so a cache
// hit is answered ahead of both throttles. The id is a different cache key, so that check is
// throttled and never hashed.
TEST_P(AccountServiceTest, ACachedOwnerPassesBothThrottles) {
  std::string id = register_account("owner@example.com", "long enough");
  ASSERT_EQ(check("owner@example.com", "long enough", "203.0.113.1").kind, Kind::Valid);
  // A stranger uses up the account's failures from several clients...
  for (int i = 0; i < settings_.failed_signins_per_account; ++i) {
    EXPECT_EQ(
        check("owner@example.com", "guess " + std::to_string(i), "198.51.100." + std::to_string(i))
            .kind,
        Kind::Wrong);
  }
  // ...and one client's failures on other names.
  const std::string stranger = "198.51.100.200";
  for (int i = 0; i < settings_.failed_signins_per_client; ++i)
    EXPECT_EQ(check("acc_stranger" + std::to_string(i), "guess", stranger).kind, Kind::Wrong);
  const int hashed = gate_.verifies();
  EXPECT_EQ(check("Owner@Example.com", "another guess", "198.51.100.77").kind, Kind::Throttled);
  EXPECT_EQ(check("acc_other", "guess", stranger).kind, Kind::Throttled);
  // The owner's cached password works from anywhere, the stranger's client included.
  for (const std::string& client : {std::string("203.0.113.1"), stranger}) {
    CredentialCheck owner = check("owner@example.com", "long enough", client);
    EXPECT_EQ(owner.kind, Kind::Valid) << client;
    EXPECT_EQ(owner.account_id, id);
  }
  // An uncached check from a throttled client is not hashed, whatever the password.
  EXPECT_EQ(check(id, "long enough", stranger).kind, Kind::Throttled);
  EXPECT_EQ(gate_.verifies(), hashed);
}

// Ten failures cycle twice through five users: an unknown id, an unknown address, two strings that
// do not normalise, and the real id with a wrong password. Each costs exactly one verify, whatever
// the user. The eleventh from this client is throttled under every one of those users, with no
// verify. advance moves both clocks two minutes, past the client's minute.
TEST_P(AccountServiceTest, TheEleventhFailureFromAClientIsNotHashed) {
  std::string id = register_account("eleven@example.com", "long enough");
  const std::string client = "198.51.100.11";
  // Unknown ids, addresses that do not normalise and wrong passwords cost the same: one
  // hash each, one failure each.
  const std::vector<std::string> users = {
      "acc_unknown", "nobody@example.com", "not an address@", "@", id,
  };
  int hashed = gate_.verifies();
  for (int i = 0; i < settings_.failed_signins_per_client; ++i) {
    const std::string& user = users[static_cast<std::size_t>(i) % users.size()];
    EXPECT_EQ(check(user, "wrong " + std::to_string(i), client).kind, Kind::Wrong) << user;
    EXPECT_EQ(gate_.verifies(), ++hashed) << user;
  }
  for (const std::string& user : users)
    EXPECT_EQ(check(user, "wrong again", client).kind, Kind::Throttled) << user;
  EXPECT_EQ(gate_.verifies(), hashed);
  // Other clients are not affected; this one may try again once its minute has passed.
  EXPECT_EQ(check(id, "long enough", "198.51.100.12").kind, Kind::Valid);
  advance(std::chrono::minutes(2));
  EXPECT_EQ(check("acc_unknown", "wrong", client).kind, Kind::Wrong);
}

// Case one rotates three addresses of one IPv6 /64 through ten failures: a fourth address in that
// /64 is throttled, while the next /64 is not. Case two mixes an IPv4 address with its IPv4-mapped
// spelling, and the expected results count a third spelling as the same client and the next IPv4
// address as another. The acc_nobody names repeat across cases, two failures each, below the
// account limit of 5, so only client limits are met.
TEST_P(AccountServiceTest, ClientsAreCountedPerAddressAndPerIpv6Block) {
  struct Case {
    std::vector<std::string> failing;  // used up in turn
    std::string next;                  // then throttled
    std::string apart;                 // not
  };
  const std::vector<Case> cases = {
      {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
       "2001:db8:1:2:abcd::9",
       "2001:db8:1:3::1"},
      {{"192.0.2.7", "::ffff:192.0.2.7"}, "::ffff:c000:207", "192.0.2.8"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < settings_.failed_signins_per_client; ++i) {
      const std::string& client = c.failing[static_cast<std::size_t>(i) % c.failing.size()];
      EXPECT_EQ(check("acc_nobody" + std::to_string(i), "guess", client).kind, Kind::Wrong)
          << client;
    }
    EXPECT_EQ(check("acc_next", "guess", c.next).kind, Kind::Throttled) << c.next;
    EXPECT_EQ(check("acc_apart", "guess", c.apart).kind, Kind::Wrong) << c.apart;
    // Moves both clocks two minutes, so the first case's client minute has passed before the next
    // case starts.
    advance(std::chrono::minutes(2));
  }
}

// A second Storage on the same database, with its own cache, acts as another instance. Five
// failures alternating between the instances and the spellings reach the account limit, and
// afterwards neither instance verifies even the right password. A name with no account is limited
// the same way.
TEST_P(AccountServiceTest, TheAccountThrottleIsSharedByEveryInstance) {
  register_account("shared@example.com", "long enough");
  auto other_storage = open_again();
  ASSERT_NE(other_storage, nullptr);
  CredentialCache other_cache(std::chrono::minutes(5), 1000);
  auto other = make_service(*other_storage, other_cache);
  // Failures on both instances, under spellings of one address, add up.
  for (int i = 0; i < settings_.failed_signins_per_account; ++i) {
    AccountService* instance = i % 2 == 0 ? service_.get() : other.get();
    std::string user = i % 2 == 0 ? "Shared@Example.com" : "shared@example.com";
    EXPECT_EQ(check(user, "guess", "198.51.100." + std::to_string(i), instance).kind, Kind::Wrong);
  }
  const int hashed = gate_.verifies();
  for (AccountService* instance : {service_.get(), other.get()}) {
    EXPECT_EQ(check("SHARED@example.com", "long enough", "203.0.113.5", instance).kind,
              Kind::Throttled);
  }
  EXPECT_EQ(gate_.verifies(), hashed);
  // Unknown names are throttled alike.
  for (int i = 0; i < settings_.failed_signins_per_account; ++i)
    EXPECT_EQ(check("acc_ghost", "guess", "198.51.100." + std::to_string(i)).kind, Kind::Wrong);
  EXPECT_EQ(check("acc_ghost", "guess", "203.0.113.6", other.get()).kind, Kind::Throttled);
  // A right password gives its slot back: it never counts as a failure.
  register_account("right@example.com", "long enough");
  for (int i = 0; i < settings_.failed_signins_per_account + 2; ++i) {
    // Forgetting the entry each time forces a full verify. Seven right sign-ins, more than the
    // limit of 5, are never throttled.
    other_cache.forget(other_cache.key_for("right@example.com", "long enough"));
    EXPECT_EQ(check("right@example.com", "long enough", "203.0.113.7", other.get()).kind,
              Kind::Valid);
  }
  // Two hours on the failures have slid out of the window.
  advance(std::chrono::hours(2));
  EXPECT_EQ(check("shared@example.com", "long enough", "203.0.113.5").kind, Kind::Valid);
}

// Holds the first check inside verify, then starts five more with the same id and password from
// other clients. After release, all six agree and verifies rose by exactly one, so the later
// checks took the first one's result. The wrong password is never cached, so its round shows the
// sharing does not come from the cache.
TEST_P(AccountServiceTest, ConcurrentChecksOfTheSameCredentialsShareOneHash) {
  std::string id = register_account("many@example.com", "long enough");
  for (const std::string& password : {std::string("wrong password"), std::string("long enough")}) {
    gate_.hold();
    int hashed = gate_.verifies();
    std::vector<Answer<CredentialCheck>> answers;
    answers.push_back(start_check(id, password, "198.51.100.1"));
    ASSERT_TRUE(gate_.wait_for_entered(1));
    for (int i = 2; i <= 6; ++i)
      answers.push_back(start_check(id, password, "198.51.100." + std::to_string(i)));
    gate_.release();
    for (auto& answer : answers) {
      CredentialCheck checked = answer.get();
      EXPECT_EQ(checked.kind, password == "long enough" ? Kind::Valid : Kind::Wrong);
    }
    EXPECT_EQ(gate_.verifies(), hashed + 1) << password;
  }
}

TEST_P(AccountServiceTest, ChecksPastTheClientsBudgetWaitAndOnlyFailuresUseIt) {
  settings_.failed_signins_per_client = 2;
  settings_.max_connections_per_client = 2;
  service_ = make_service(*storage_, cache_);
  ASSERT_TRUE(service_->open().ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(register_account("turn" + std::to_string(i) + "@example.com", "long enough"));
  const std::string client = "198.51.100.50";

  // Four right passwords at once with a budget of two: two run, two wait their turn, and
  // a fifth check past the client's waiting room is refused as busy.
  gate_.hold();
  std::vector<Answer<CredentialCheck>> right;
  for (const std::string& id : ids)
    right.push_back(start_check(id, "long enough", client));
  ASSERT_TRUE(gate_.wait_for_entered(1));
  Answer<CredentialCheck> past = start_check("acc_nobody", "guess", client);
  ASSERT_TRUE(past.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(past.get().kind, Kind::Busy);
  gate_.release();
  for (auto& answer : right)
    EXPECT_EQ(answer.get().kind, Kind::Valid);

  // None of them used the budget: two wrong guesses are hashed together, a third waits
  // and, once the two failures fill the budget, is refused without a hash.
  const int hashed = gate_.verifies();
  gate_.hold();
  auto first = start_check("acc_nobody", "guess 1", client);
  ASSERT_TRUE(gate_.wait_for_entered(1));
  auto second = start_check("acc_nobody", "guess 2", client);
  auto third = start_check("acc_nobody", "guess 3", client);
  EXPECT_FALSE(third.ready_within(std::chrono::seconds(0)));
  gate_.release();
  EXPECT_EQ(first.get().kind, Kind::Wrong);
  EXPECT_EQ(second.get().kind, Kind::Wrong);
  EXPECT_EQ(third.get().kind, Kind::Throttled);
  EXPECT_EQ(gate_.verifies(), hashed + 2);
}

// Thirty checks with the same id, password and client are started while the first is held, and all
// get its answer. The right password goes first, then a wrong guess whose thirty calls count once.
// With a budget of 10, nine distinct names then fail normally and the tenth is throttled: 1 + 9 =
// 10.
TEST_P(AccountServiceTest, IdenticalChecksFromOneClientTakeOneTurn) {
  std::string id = register_account("same@example.com", "long enough");
  const std::string client = "198.51.100.60";
  for (const std::string& password : {std::string("long enough"), std::string("same guess")}) {
    gate_.hold();
    std::vector<Answer<CredentialCheck>> answers;
    answers.push_back(start_check(id, password, client));
    ASSERT_TRUE(gate_.wait_for_entered(1));
    for (int i = 1; i < 30; ++i)
      answers.push_back(start_check(id, password, client));
    gate_.release();
    for (auto& answer : answers)
      EXPECT_EQ(answer.get().kind, password == "long enough" ? Kind::Valid : Kind::Wrong);
  }
  // Thirty wrong calls of one guess were one failure: nine others are answered.
  for (int i = 1; i < settings_.failed_signins_per_client; ++i)
    EXPECT_EQ(check("acc_other" + std::to_string(i), "guess", client).kind, Kind::Wrong) << i;
  EXPECT_EQ(check("acc_last", "guess", client).kind, Kind::Throttled);
}

// The helper's blocker fails once per call from one client under one name, three times in all,
// which stays below both limits. Each demoting guess comes from a new client, so only the
// account's history changes, not any client's.
TEST_P(AccountServiceTest, NamesThatSignedInBeforeAreHashedFirst) {
  register_account("first@example.com", "long enough");
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Holds the one hash thread with a guess, queues `queued` in turn, and answers the
  // order in which the queued ones were checked.
  auto checked_in_order = [&](const std::vector<std::pair<std::string, std::string>>& queued) {
    // Without this, first@'s right password would be answered from the cache and would never enter
    // the queue whose order is observed.
    cache_.forget(cache_.key_for("first@example.com", "long enough"));
    order.clear();
    gate_.hold();
    auto blocker = start_check("acc_blocker", "guess", "192.0.2.200");
    EXPECT_TRUE(gate_.wait_for_entered(1));
    std::vector<Answer<bool>> finished;
    for (const auto& [user, client] : queued) {
      Answer<bool> done;
      service_->check_credentials(
          BasicCredentials{user, user == "first@example.com" ? "long enough" : "guess"}, client,
          pool_, [&, label = user + " " + client, done = done.done()](CredentialCheck) {
            {
              std::lock_guard hold(order_mutex);
              order.push_back(label);
            }
            done(true);
          });
      finished.push_back(done);
    }
    gate_.release();
    blocker.get();
    for (auto& f : finished)
      f.get();
    std::lock_guard hold(order_mutex);
    return order;
  };
  using Order = std::vector<std::string>;
  // A new account's name goes ahead of an unknown one, from any client.
  EXPECT_EQ(checked_in_order({{"acc_unknown1", "192.0.2.1"}, {"first@example.com", "203.0.113.9"}}),
            (Order{"first@example.com 203.0.113.9", "acc_unknown1 192.0.2.1"}));
  // After repeated failures it waits behind unknown names, except from a client it
  // signed in from.
  for (int i = 0; i < SignInHistory::failures_before_demotion; ++i)
    EXPECT_EQ(check("first@example.com", "guess", "198.51.100." + std::to_string(i)).kind,
              Kind::Wrong);
  EXPECT_EQ(
      checked_in_order({{"acc_unknown2", "192.0.2.2"}, {"first@example.com", "203.0.113.10"}}),
      (Order{"acc_unknown2 192.0.2.2", "first@example.com 203.0.113.10"}));
  EXPECT_EQ(checked_in_order({{"acc_unknown3", "192.0.2.3"}, {"first@example.com", "203.0.113.9"}}),
            (Order{"first@example.com 203.0.113.9", "acc_unknown3 192.0.2.3"}));
}

// small has one thread and one queue place. With the first check held in verify, the second takes
// the place and the third is Busy at once. shed answers the queued check, and any later one, with
// Shed immediately, but a check already inside verify runs to its end. The client then has one
// failure, the running guess, so nine more are Wrong and the tenth is Throttled.
TEST_P(AccountServiceTest, AFullQueueIsBusyAndAStopIsShed) {
  std::string id = register_account("queue@example.com", "long enough");
  WorkPool small(1, 1);
  auto start = [&](const std::string& password) {
    Answer<CredentialCheck> answer;
    service_->check_credentials(BasicCredentials{id, password}, "198.51.100.1", small,
                                answer.done());
    return answer;
  };
  gate_.hold();
  auto running = start("first guess");
  ASSERT_TRUE(gate_.wait_for_entered(1));
  auto queued = start("second guess");
  auto refused = start("third guess");
  ASSERT_TRUE(refused.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(refused.get().kind, Kind::Busy);
  // Stopping answers the queued check at once; the running one finishes.
  small.shed();
  ASSERT_TRUE(queued.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(queued.get().kind, Kind::Shed);
  EXPECT_EQ(start("fourth guess").get().kind, Kind::Shed);
  EXPECT_FALSE(running.ready_within(std::chrono::seconds(0)));
  gate_.release();
  EXPECT_EQ(running.get().kind, Kind::Wrong);
  small.join();
  // Busy and Shed were no failures: the client has all but one of its tries left.
  for (int i = 1; i < settings_.failed_signins_per_client; ++i)
    EXPECT_EQ(check("acc_x" + std::to_string(i), "guess", "198.51.100.1").kind, Kind::Wrong);
  EXPECT_EQ(check("acc_y", "guess", "198.51.100.1").kind, Kind::Throttled);
}

TEST_P(AccountServiceTest, AClientHoldsAtMostItsFairShareOfALane) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(register_account("share" + std::to_string(i) + "@example.com", "long enough"));
  // One thread and four places: five checks of a lane at once.
  WorkPool small(1, 4);
  auto start = [&](const std::string& user, const std::string& client) {
    Answer<CredentialCheck> answer;
    service_->check_credentials(BasicCredentials{user, "long enough"}, client, small,
                                answer.done());
    return answer;
  };
  const std::string crowd = "198.51.100.70";
  gate_.hold();
  std::vector<Answer<CredentialCheck>> passing;
  passing.push_back(start(ids[0], crowd));
  ASSERT_TRUE(gate_.wait_for_entered(1));
  // Alone in the lane, a client takes what its budget allows.
  passing.push_back(start(ids[1], crowd));
  passing.push_back(start(ids[2], crowd));
  // With a second client there, each may hold half of the five places: the other gets
  // in, the crowd's fourth is refused at once, right password or not.
  passing.push_back(start(ids[3], "198.51.100.71"));
  auto past = start(ids[4], crowd);
  ASSERT_TRUE(past.ready_within(std::chrono::seconds(0)));
  CredentialCheck refused = past.get();
  EXPECT_EQ(refused.kind, Kind::TooMany);
  // check_refusal_reply turns TooMany into a 429 whose body begins "rate limit: ".
  ServiceReply reply = check_refusal_reply(refused);
  EXPECT_EQ(reply.status, 429);
  EXPECT_TRUE(reply.body.starts_with("rate limit: ")) << reply.body;
  gate_.release();
  for (auto& answer : passing)
    EXPECT_EQ(answer.get().kind, Kind::Valid);
  small.shed();
  small.join();
}

// none has no queue places, so every post fails and each check is Busy. After ten such refusals,
// the per-client budget, the client is refused even on the roomy pool_, with no verify. Another
// client still signs in, which shows the account was not throttled by the refusals.
TEST_P(AccountServiceTest, RefusalsPastAClientsAllowanceDoNotTryTheQueue) {
  std::string id = register_account("allowance@example.com", "long enough");
  // A pool that refuses every check, as a full queue does.
  WorkPool none(1, 0);
  const std::string hammering = "198.51.100.90";
  auto check_on = [&](WorkPool& pool, const std::string& client) {
    Answer<CredentialCheck> answer;
    service_->check_credentials(BasicCredentials{id, "long enough"}, client, pool, answer.done());
    return answer.get().kind;
  };
  for (int i = 0; i < settings_.failed_signins_per_client; ++i)
    EXPECT_EQ(check_on(none, hammering), Kind::Busy) << i;
  // Past its allowance, the client is refused even where the queue has room, and the
  // refusals were no failures of the password: the account is not throttled.
  const int hashed = gate_.verifies();
  EXPECT_EQ(check_on(pool_, hammering), Kind::Busy);
  EXPECT_EQ(gate_.verifies(), hashed);
  EXPECT_EQ(check_on(pool_, "198.51.100.91"), Kind::Valid);
  // Without this, the last check could be answered from the entry the other client's success left,
  // and it would show nothing about the throttle.
  cache_.forget(cache_.key_for(id, "long enough"));
  // Once its minute has slid by, it is hashed again.
  advance(std::chrono::minutes(2));
  EXPECT_EQ(check_on(pool_, hammering), Kind::Valid);
}

TEST_P(AccountServiceTest, RenewalsOfRememberedSignInsHavePlacesNoSignInTakes) {
  settings_.code_requests_per_client = 20;
  settings_.new_accounts_per_client = 20;
  std::string active = register_account("active@example.com", "long enough");
  ASSERT_EQ(check(active, "long enough").kind, Kind::Valid);
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i)
    ids.push_back(register_account("fill" + std::to_string(i) + "@example.com", "long enough"));
  // Eight places: one kept for renewals, three more for names that signed in before.
  WorkPool small(1, 8, hash_pool_reserve(8));
  ASSERT_EQ(small.room(WorkPool::Lane::First), 7u);
  ASSERT_EQ(small.room(WorkPool::Lane::Yielding), 4u);
  auto start = [&](const std::string& user, AccountService::CheckDone done) {
    service_->check_credentials(BasicCredentials{user, "long enough"}, "198.51.100.80", small,
                                std::move(done));
  };
  // Used within its lifetime, the active user's entry asks for no renewal yet.
  advance(std::chrono::minutes(4));
  ASSERT_EQ(check(active, "long enough").kind, Kind::Valid);

  gate_.hold();
  std::vector<Answer<CredentialCheck>> signins(8);
  start(ids[0], signins[0].done());
  ASSERT_TRUE(gate_.wait_for_entered(1));
  for (std::size_t i = 1; i < 8; ++i)
    start(ids[i], signins[i].done());
  // The sign-ins fill what they may of the queue: the next is refused...
  Answer<CredentialCheck> refused;
  start(ids[8], refused.done());
  ASSERT_TRUE(refused.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(refused.get().kind, Kind::Busy);
  // ...but the active user's renewal, past one lifetime, still gets its place.
  advance(std::chrono::minutes(2));
  Answer<CredentialCheck> cached;
  service_->check_credentials(BasicCredentials{active, "long enough"}, "203.0.113.80", small,
                              cached.done());
  ASSERT_TRUE(cached.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(cached.get().kind, Kind::Valid);
  gate_.release();
  for (auto& answer : signins)
    EXPECT_EQ(answer.get().kind, Kind::Valid);
  // Waits until the renewal queued on small has run before the clock moves on.
  Answer<bool> drained;
  ASSERT_TRUE(small.post([done = drained.done()](bool run) { done(run); }));
  EXPECT_TRUE(drained.get());
  // Renewed: twice the lifetime after its hash, the entry still answers without one.
  const int hashed = gate_.verifies();
  advance(std::chrono::minutes(4));
  EXPECT_EQ(check(active, "long enough").kind, Kind::Valid);
  EXPECT_EQ(gate_.verifies(), hashed);
  small.shed();
  small.join();
}

// Two ways a client comes to count as failing lately. In the first case, mine@ signed in from its
// client and then failed once from there, so its check, queued after an unknown name, no longer
// goes ahead. In the second case, clean@ is queued first, then a Busy refusal on none from the
// same client arrives while it waits, so it yields. In both cases the unknown name's callback runs
// first.
TEST_P(AccountServiceTest, AClientFailingLatelyYieldsWhateverNamesItSignedInWith) {
  register_account("mine@example.com", "long enough");
  register_account("clean@example.com", "long enough");
  // A pool that refuses every check: a client refused there has failed.
  WorkPool none(1, 0);
  std::mutex order_mutex;
  std::vector<std::string> order;
  struct Case {
    std::string user;
    std::string password;
    std::string client;
    bool fails_before;  // a wrong password before it is queued; else refused while queued
    Kind kind;
  };
  const std::vector<Case> cases = {
      // A guesser with an account of its own (it signed in from there) that failed once.
      {"mine@example.com", "guess", "203.0.113.30", true, Kind::Wrong},
      // A client refused while its check of a known name waited.
      {"clean@example.com", "long enough", "203.0.113.31", false, Kind::Valid},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A right password from c.client makes it a client this name signed in from. The cache entry
    // is then dropped, so the later check has to queue.
    ASSERT_EQ(check(c.user, "long enough", c.client).kind, Kind::Valid);
    cache_.forget(cache_.key_for(c.user, "long enough"));
    if (c.fails_before) {
      EXPECT_EQ(check(c.user, "wrong " + c.password, c.client).kind, Kind::Wrong);
    }
    order.clear();
    gate_.hold();
    auto blocker = start_check("acc_blocker", "guess", "192.0.2.200");
    ASSERT_TRUE(gate_.wait_for_entered(1));
    auto queue = [&](const std::string& user, const std::string& password,
                     const std::string& client) {
      Answer<CredentialCheck> answer;
      service_->check_credentials(BasicCredentials{user, password}, client, pool_,
                                  [&, user, done = answer.done()](CredentialCheck checked) {
                                    {
                                      std::lock_guard hold(order_mutex);
                                      order.push_back(user);
                                    }
                                    done(checked);
                                  });
      return answer;
    };
    // The unknown name is hashed first: before, the known name went ahead of it from a
    // client it signed in from.
    std::string stranger = "acc_unknown" + std::to_string(n++);
    Answer<CredentialCheck> known;
    Answer<CredentialCheck> unknown;
    if (c.fails_before) {
      unknown = queue(stranger, "guess", "192.0.2.40");
      known = queue(c.user, c.password, c.client);
    } else {
      known = queue(c.user, c.password, c.client);
      unknown = queue(stranger, "guess", "192.0.2.40");
      Answer<CredentialCheck> busy;
      service_->check_credentials(BasicCredentials{"acc_other", "guess"}, c.client, none,
                                  busy.done());
      EXPECT_EQ(busy.get().kind, Kind::Busy);
    }
    gate_.release();
    blocker.get();
    EXPECT_EQ(known.get().kind, c.kind) << c.user;
    EXPECT_EQ(unknown.get().kind, Kind::Wrong);
    std::lock_guard hold(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{stranger, c.user})) << c.user;
  }
}

// first_only keeps both its places for the first lane, so the yielding lane has none. known@
// queues behind the held blocker. A Busy refusal on none for the same client then makes that check
// yield, and with no yielding place it is answered Busy instead of being verified. The blocker
// from another client is unaffected.
TEST_P(AccountServiceTest, ACheckThatMayNoLongerGoFirstIsRefusedWithNoPlaceBehind) {
  register_account("known@example.com", "long enough");
  register_account("blocker@example.com", "long enough");
  // Every place kept for the first lane: nothing may wait in the yielding one.
  WorkPool first_only(1, 2, WorkPool::Reserve{0, 2});
  WorkPool none(1, 0);
  const std::string client = "203.0.113.50";
  auto start = [&](const std::string& user, const std::string& from, WorkPool& pool) {
    Answer<CredentialCheck> answer;
    service_->check_credentials(BasicCredentials{user, "long enough"}, from, pool, answer.done());
    return answer;
  };
  gate_.hold();
  auto blocker = start("blocker@example.com", "192.0.2.201", first_only);
  ASSERT_TRUE(gate_.wait_for_entered(1));
  auto waiting = start("known@example.com", client, first_only);
  EXPECT_EQ(start("acc_other", client, none).get().kind, Kind::Busy);
  gate_.release();
  EXPECT_EQ(blocker.get().kind, Kind::Valid);
  EXPECT_EQ(waiting.get().kind, Kind::Busy);
  first_only.shed();
  first_only.join();
}

// A too-short password is refused before any pool work, on the calling thread. A valid
// registration held in verify occupies small's thread, a second takes its one place, and a third
// gets 503 at once. Shedding gives the queued one 503 immediately. The held one then completes,
// and its callback runs on the pool's thread, not the caller's.
TEST_P(AccountServiceTest, RegistrationHashesOnTheHashPool) {
  ASSERT_EQ(request("pool@example.com").status, 200);
  std::string code = mailer_.code_for("pool@example.com");
  std::string body =
      json{{"code", code}, {"email", "pool@example.com"}, {"password", "long enough"}}.dump();
  WorkPool small(1, 1);
  // Refused before hashing: answered on this thread.
  Answer<ServiceReply> short_password;
  service_->verify_code(
      json{{"code", code}, {"email", "pool@example.com"}, {"password", "short"}}.dump(),
      "127.0.0.1", small, short_password.done());
  ASSERT_TRUE(short_password.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(json::parse(short_password.get().body)["ok"], false);

  gate_.hold();
  Answer<ServiceReply> created;
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id answered_on;
  service_->verify_code(body, "127.0.0.1", small, [&, done = created.done()](ServiceReply reply) {
    answered_on = std::this_thread::get_id();
    done(std::move(reply));
  });
  ASSERT_TRUE(gate_.wait_for_entered(1));
  // The hash thread is busy and the queue takes one: a second registration waits, a
  // third is refused.
  ASSERT_EQ(request("q@example.com").status, 200);
  ASSERT_EQ(request("w@example.com").status, 200);
  Answer<ServiceReply> waiting;
  Answer<ServiceReply> refused;
  service_->verify_code(json{{"code", mailer_.code_for("q@example.com")},
                             {"email", "q@example.com"},
                             {"password", "long enough"}}
                            .dump(),
                        "127.0.0.1", small, waiting.done());
  service_->verify_code(json{{"code", mailer_.code_for("w@example.com")},
                             {"email", "w@example.com"},
                             {"password", "long enough"}}
                            .dump(),
                        "127.0.0.1", small, refused.done());
  ASSERT_TRUE(refused.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(refused.get().status, 503);
  small.shed();
  ASSERT_TRUE(waiting.ready_within(std::chrono::seconds(0)));
  EXPECT_EQ(waiting.get().status, 503);
  gate_.release();
  ServiceReply reply = created.get();
  EXPECT_EQ(json::parse(reply.body)["ok"], true) << reply.body;
  EXPECT_NE(answered_on, caller);
  small.join();
}

// Caps new accounts at two per client per UTC day. Code requests per client are raised to 100 so
// that only the cap binds.
TEST_P(AccountServiceTest, NewAccountsPerClientStopAtTheDailyCap) {
  settings_.new_accounts_per_client = 2;
  settings_.code_requests_per_client = 100;
  auto verify_from = [&](const std::string& email, const std::string& client) {
    return service_->verify_code(
        json{{"code", mailer_.code_for(email)}, {"email", email}, {"password", "long enough"}}
            .dump(),
        client);
  };
  auto registers = [&](const std::string& email, const std::string& client) {
    ServiceReply requested = request(email, client);
    if (requested.status != 200)
      return requested;
    return verify_from(email, client);
  };
  auto created = [](const ServiceReply& reply) {
    return reply.status == 200 && json::parse(reply.body)["ok"] == true;
  };
  auto limited = [](const ServiceReply& reply) {
    return reply.status == 429 && reply.body.find("rate limit") != std::string::npos;
  };
  // Addresses of one IPv6 /64 are one client; a wrong code counts nothing.
  ASSERT_EQ(request("a+1@example.com", "2001:db8:5:6::1").status, 200);
  ServiceReply wrong_code = service_->verify_code(
      json{{"code", "not it"}, {"email", "a+1@example.com"}, {"password", "long enough"}}.dump(),
      "2001:db8:5:6::1");
  EXPECT_EQ(json::parse(wrong_code.body), json({{"ok", false}, {"accountId", ""}}));
  EXPECT_TRUE(created(verify_from("a+1@example.com", "2001:db8:5:6::1")));
  // a+1 and a+2 came from two addresses in one /64, counted as one client, so that client is now
  // at its cap of 2.
  EXPECT_TRUE(created(registers("a+2@example.com", "2001:db8:5:6::2")));
  // The third is refused before a code is mailed.
  const int mailed = mailer_.sent();
  EXPECT_TRUE(limited(request("a+3@example.com", "2001:db8:5:6:ffff::3")));
  EXPECT_EQ(mailer_.sent(), mailed);
  // A code mailed to another client's request makes no account for this one either, and
  // still serves the other client.
  ASSERT_EQ(request("a+3@example.com", "2001:db8:5:7::1").status, 200);
  EXPECT_TRUE(limited(verify_from("a+3@example.com", "2001:db8:5:6::9")));
  EXPECT_TRUE(created(verify_from("a+3@example.com", "2001:db8:5:7::1")));

  // Counted in storage: every instance sees the same count.
  auto other_storage = open_again();
  ASSERT_NE(other_storage, nullptr);
  CredentialCache other_cache(std::chrono::minutes(5), 1000);
  auto other = make_service(*other_storage, other_cache);
  ASSERT_TRUE(other->open().ok());
  // service_ makes b1 and the other instance makes b2 for the same client. The other instance then
  // refuses b3 at the request.
  EXPECT_TRUE(created(registers("b1@example.com", "192.0.2.30")));
  ASSERT_EQ(other->request_code(json{{"email", "b2@example.com"}}.dump(), "192.0.2.30").status,
            200);
  EXPECT_TRUE(created(other->verify_code(json{{"code", mailer_.code_for("b2@example.com")},
                                              {"email", "b2@example.com"},
                                              {"password", "long enough"}}
                                             .dump(),
                                         "192.0.2.30")));
  EXPECT_TRUE(limited(other->request_code(json{{"email", "b3@example.com"}}.dump(), "192.0.2.30")));

  // A registration that was not hashed (the service stopping) gives its count back.
  WorkPool stopped(1, 1);
  stopped.shed();
  // Each registration refused with 503 on the shed pool gives its count back, and its code stays
  // valid. So c0 and c1 then register, and c2 meets the cap of 2.
  for (int i = 0; i < 3; ++i) {
    const std::string email = "c" + std::to_string(i) + "@example.com";
    ASSERT_EQ(request(email, "192.0.2.40").status, 200);
    Answer<ServiceReply> refused;
    service_->verify_code(
        json{{"code", mailer_.code_for(email)}, {"email", email}, {"password", "long enough"}}
            .dump(),
        "192.0.2.40", stopped, refused.done());
    EXPECT_EQ(refused.get().status, 503);
  }
  EXPECT_TRUE(created(verify_from("c0@example.com", "192.0.2.40")));
  EXPECT_TRUE(created(verify_from("c1@example.com", "192.0.2.40")));
  EXPECT_TRUE(limited(verify_from("c2@example.com", "192.0.2.40")));
  stopped.join();

  // The next UTC day the client may create accounts again.
  now_ += std::chrono::hours(24);
  EXPECT_TRUE(created(registers("a+4@example.com", "2001:db8:5:6::1")));
}

// Seven characters is too short and eight is enough. A tab, newline, DEL, NUL or ESC anywhere is
// refused. 1024 characters pass and 1025 fail. The last case is 1024 characters but 1021 + 3×3 =
// 1030 bytes, so the length is checked in bytes too. The explicit length 12 keeps the embedded
// NUL, which the plain const char* constructor would stop at.
TEST(PasswordRules, RefuseWhatASignInCouldNotCarry) {
  struct Case {
    std::string password;
    bool acceptable;
  };
  const std::vector<Case> cases = {
      {"1234567", false},
      {"12345678", true},
      {"パスワードです", false},  // seven characters, 21 bytes
      {"パスワードですよ", true},
      {"with\ttab", false},
      {"new\nline here", false},
      {"delete \x7f here", false},
      {std::string("nul \0 inside", 12), false},
      {"escape \x1b here", false},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {std::string(1021, 'a') + "パスワ", false},  // 1024 characters, 1030 bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(password_acceptable(c.password), c.acceptable) << c.password.size();
}

// Two refused passwords leave the code usable: it then registers a 1024-character password.
TEST_P(AccountServiceTest, RegistrationRefusesAPasswordNoSignInCouldCarry) {
  ASSERT_EQ(request("ctl@example.com").status, 200);
  std::string code = mailer_.code_for("ctl@example.com");
  for (const std::string& password : {std::string("tab\there!"), std::string(1025, 'x')})
    EXPECT_EQ(verify("ctl@example.com", code, password), json({{"ok", false}, {"accountId", ""}}));
  EXPECT_EQ(verify("ctl@example.com", code, std::string(1024, 'x'))["ok"], true);
}

// 100 nested arrays inside an otherwise valid body get 400 from both calls, and nothing is mailed.
TEST_P(AccountServiceTest, DeeplyNestedBodiesAreRefused) {
  std::string deep =
      R"({"email":"a@example.com","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(service_->request_code(deep, "127.0.0.1").status, 400);
  EXPECT_EQ(service_->verify_code(deep, "127.0.0.1").status, 400);
  EXPECT_EQ(mailer_.sent(), 0);
}

// take answers the day it counted against, or nothing at the limit, and give_back takes a turn
// back from the day it names. The limits here are 3 and 2. Each run makes limit takes, meets one
// refusal, frees one turn with a give-back, uses it, and is refused again.
TEST_P(AccountServiceTest, CountsTakeAndGiveBackPerDay) {
  std::string id = register_account("count@example.com", "long enough");
  struct Case {
    const char* name;
    std::function<StoreResult<std::optional<std::string>>()> take;
    std::function<StoreResult<void>(const std::string& day)> give_back;
    int limit;
  };
  const std::vector<Case> cases = {
      {"chat", [&]() { return service_->take_chat_turn(id); },
       [&](const std::string& day) { return service_->give_back_chat_turn(id, day); },
       settings_.daily_limit},
      {"transcription", [&]() { return service_->take_transcription(id); },
       [&](const std::string& day) { return service_->give_back_transcription(id, day); },
       settings_.daily_transcription_limit},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < c.limit; ++i)
      EXPECT_EQ(c.take().value(), "2027-01-15") << c.name;
    EXPECT_FALSE(c.take().value()) << c.name;
    ASSERT_TRUE(c.give_back("2027-01-15").ok()) << c.name;
    EXPECT_TRUE(c.take().value()) << c.name;
    EXPECT_FALSE(c.take().value()) << c.name;
  }
  // The two counts are apart: chat is at its limit, and so is transcription.
  EXPECT_EQ(service_->chat_turns_today(id).value(), settings_.daily_limit);
  // On the next day, a give-back naming the earlier day lowers that day, which stood at the limit,
  // to limit - 1, while today's count stays 1. The storage counter is the name, a colon and the
  // account id.
  now_ += std::chrono::hours(24);
  for (const Case& c : cases) {
    EXPECT_EQ(c.take().value(), "2027-01-16") << c.name;
    // A call of yesterday that fails today gives its turn back to yesterday.
    ASSERT_TRUE(c.give_back("2027-01-15").ok()) << c.name;
    auto counter = std::string(c.name) + ":" + id;
    EXPECT_EQ(storage_->counter_value(counter, "2027-01-15").value(), c.limit - 1) << c.name;
    EXPECT_EQ(storage_->counter_value(counter, "2027-01-16").value(), 1) << c.name;
  }
}

// Stores a pending code hashed with keyed_hash over the address, a newline and the code, under the
// key held in the database, expiring 600 s ahead. Opening with the forget callback leaves
// service_keys empty and writes the key file readable and writable by its owner only. The pending
// code still registers. A service reopened on the same file verifies a code the first one sent, so
// the key moved rather than being replaced.
TEST_P(AccountServiceTest, TheCodeKeyMovesFromTheDatabaseIntoItsFile) {
  // What an older version left: a key in the database and a code hashed with it.
  TemporaryFolder folder;
  settings_.code_key_file = (folder.path() / "code.key").string();
  auto old_key = storage_->service_key();
  ASSERT_TRUE(old_key.ok());
  const std::string code = "424242";
  ASSERT_TRUE(storage_
                  ->put_code("pending@example.com",
                             keyed_hash(*old_key, "pending@example.com\n" + code),
                             now_seconds() + 600)
                  .ok());

  CredentialCache cache(std::chrono::minutes(5), 100);
  auto upgraded = make_service(*storage_, cache);
  auto opened = upgraded->open(forget_database_key());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::string count;
  ASSERT_TRUE(sql("SELECT COUNT(*) FROM service_keys", &count));
  EXPECT_EQ(count, "0");
  struct stat status {};
  ASSERT_EQ(::stat(settings_.code_key_file.c_str(), &status), 0);
  // Masking st_mode with 0777 keeps only the permission bits.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The code sent before the move still verifies, and new codes use the same key.
  ServiceReply created = upgraded->verify_code(
      json{{"code", code}, {"email", "pending@example.com"}, {"password", "long enough"}}.dump(),
      "127.0.0.1");
  EXPECT_EQ(json::parse(created.body)["ok"], true) << created.body;
  ASSERT_EQ(upgraded->request_code(json{{"email", "next@example.com"}}.dump(), "127.0.0.1").status,
            200);
  auto restarted = make_service(*storage_, cache);
  ASSERT_TRUE(restarted->open(forget_database_key()).ok());
  ServiceReply next = restarted->verify_code(json{{"code", mailer_.code_for("next@example.com")},
                                                  {"email", "next@example.com"},
                                                  {"password", "long enough"}}
                                                 .dump(),
                                             "127.0.0.1");
  EXPECT_EQ(json::parse(next.body)["ok"], true) << next.body;
}

// A key file holding text that is not a key makes open fail, and the error names the file's path.
TEST_P(AccountServiceTest, AnUnreadableKeyFileStopsTheStart) {
  std::filesystem::path path = keys_.path() / "bad.key";
  std::ofstream(path) << "not a key\n";
  settings_.code_key_file = path.string();
  CredentialCache cache(std::chrono::minutes(5), 100);
  auto service = make_service(*storage_, cache);
  auto opened = service->open();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find(path.string()), std::string::npos) << opened.error();
}

// Uses the mailer from make_mailer with data_dir set; the test sees it write one file per message
// under outbox. The service uses its own hashing here, without the gate. Two hours later, the next
// request's sweep removes the expired first message, so the count stays one with the new message.
TEST_P(AccountServiceTest, ExpiredCodesLeaveTheOutbox) {
  TemporaryFolder data;
  ProxySettings settings = settings_;
  settings.data_dir = data.path().string();
  auto outbox = make_mailer(settings, [this]() { return now_; });
  CredentialCache cache(std::chrono::minutes(5), 100);
  AccountService service(settings, *storage_, *outbox, cache, [this]() { return now_; });
  ASSERT_TRUE(service.open().ok());
  auto files = [&]() {
    return std::distance(std::filesystem::directory_iterator(data.path() / "outbox"), {});
  };
  ASSERT_EQ(service.request_code(json{{"email", "o1@example.com"}}.dump(), "127.0.0.1").status,
            200);
  EXPECT_EQ(files(), 1);
  // The hourly sweep of a later request clears the expired message.
  now_ += std::chrono::hours(2);
  ASSERT_EQ(service.request_code(json{{"email", "o2@example.com"}}.dump(), "127.0.0.1").status,
            200);
  EXPECT_EQ(files(), 1);
}

// With a limit of 3, three turns are granted and the fourth is refused, and the day's count equals
// the limit. Twenty-four hours later a turn is granted again.
TEST_P(AccountServiceTest, DailyTurnsStopAtTheLimitAndRenewAtMidnightUtc) {
  std::string id = register_account("d@example.com", "long enough");
  for (int i = 0; i < settings_.daily_limit; ++i) {
    auto taken = service_->take_chat_turn(id);
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken);
  }
  auto over = service_->take_chat_turn(id);
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(*over);
  auto count = service_->chat_turns_today(id);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, settings_.daily_limit);
  now_ += std::chrono::hours(24);
  auto tomorrow = service_->take_chat_turn(id);
  ASSERT_TRUE(tomorrow.ok());
  EXPECT_TRUE(*tomorrow);
}

// Eight threads, each on its own Storage from open_again, make 25 takes each against a limit of
// 150: 200 attempts, exactly 150 granted and 50 refused, and the stored count ends at 150. An
// ASSERT failure inside a thread returns only from that thread's lambda.
TEST_P(AccountServiceTest, ConcurrentTurnsAreCountedExactly) {
  settings_.daily_limit = 150;
  std::string id = register_account("p@example.com", "long enough");
  std::atomic<int> granted = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&]() {
      auto own = open_again();
      for (int i = 0; i < 25; ++i) {
        auto taken = own->take_from_counter("chat:" + id, "2027-01-15", settings_.daily_limit);
        ASSERT_TRUE(taken.ok()) << taken.error().message;
        (taken->has_value() ? granted : refused)++;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(granted.load(), 150);
  EXPECT_EQ(refused.load(), 50);
  auto count = storage_->counter_value("chat:" + id, "2027-01-15");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 150);
}

// Four threads verify the same code at once, and exactly one of them creates the account.
TEST_P(AccountServiceTest, ParallelVerifiesCreateOneAccount) {
  ASSERT_EQ(request("race@example.com").status, 200);
  std::string code = mailer_.code_for("race@example.com");
  std::atomic<int> created = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() {
      ServiceReply reply = service_->verify_code(
          json{{"code", code}, {"email", "race@example.com"}, {"password", "long enough"}}.dump(),
          "127.0.0.1");
      if (json::parse(reply.body)["ok"] == true)
        ++created;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(created.load(), 1);
}

// Only now_ moves, by 25 hours. The sweep runs on the later code request. The earlier day's
// counter then reads 0 and today's reads 1. The stale code is absent even when asked about with
// now = 0, so its absence does not rest on the time passed in. The fresh code is present at the
// current time.
TEST_P(AccountServiceTest, OldCountersAndExpiredCodesAreForgotten) {
  std::string id = register_account("old@example.com", "long enough");
  ASSERT_TRUE(service_->take_chat_turn(id).ok());
  ASSERT_EQ(request("stale@example.com").status, 200);
  now_ += std::chrono::hours(25);
  // The first code request of a later hour sweeps; today's turn and a live code stay.
  ASSERT_TRUE(service_->take_chat_turn(id).ok());
  ASSERT_EQ(request("fresh@example.com").status, 200);
  auto today = service_->chat_turns_today(id);
  ASSERT_TRUE(today.ok());
  EXPECT_EQ(*today, 1);
  auto old_day = storage_->counter_value("chat:" + id, "2027-01-15");
  ASSERT_TRUE(old_day.ok());
  EXPECT_EQ(*old_day, 0);
  auto stale = storage_->count_code_try("stale@example.com", 0, max_code_tries);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->has_value());
  auto fresh = storage_->count_code_try(
      "fresh@example.com",
      std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count(),
      max_code_tries);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->has_value());
}

// Two storages opened on one database read the same service key, 64 characters long.
TEST_P(AccountServiceTest, MigrationsRunOnceAndTheKeyIsShared) {
  auto first = storage_->service_key();
  ASSERT_TRUE(first.ok());
  auto again = open_again();
  ASSERT_NE(again, nullptr);
  auto second = again->service_key();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 64u);
}

// Every AccountServiceTest runs once per engine, and engine_name names the runs.
INSTANTIATE_TEST_SUITE_P(Engines, AccountServiceTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::engine_name);

// SQLite faults: another process holding the write lock, and a read-only database.
class SqliteFaultTest : public EngineTest {};

// A second SQLite connection holds an exclusive transaction. A service with default settings,
// never opened, answers a code request with 503 "busy" and mails nothing. Once the lock is rolled
// back, the same request succeeds.
TEST_P(SqliteFaultTest, ALockedDatabaseAnswersBusyAndWritesNothing) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "proxy.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ProxySettings settings;
  TemporaryFolder keys;
  settings.code_key_file = (keys.path() / "code.key").string();
  CapturingMailer mailer;
  CredentialCache cache(std::chrono::minutes(1), 10);
  AccountService service(settings, *storage_, mailer, cache);
  ServiceReply reply = service.request_code(R"({"email":"l@example.com"})", "127.0.0.1");
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("busy"), std::string::npos);
  EXPECT_EQ(mailer.sent(), 0);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(service.request_code(R"({"email":"l@example.com"})", "127.0.0.1").status, 200);
}

// The fixture's storage is dropped, and the file is reopened through a mode=ro URL. A code request
// fails with 503 "read-only" before anything is mailed, while validate, which only reads, still
// answers ok false for an unknown id.
TEST_P(SqliteFaultTest, AReadOnlyDatabaseAnswersReadOnly) {
  storage_.reset();
  auto opened = open_storage("sqlite://" + (folder_ / "proxy.db").string() + "?mode=ro");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ProxySettings settings;
  TemporaryFolder keys;
  settings.code_key_file = (keys.path() / "code.key").string();
  CapturingMailer mailer;
  CredentialCache cache(std::chrono::minutes(1), 10);
  AccountService service(settings, **opened, mailer, cache);
  ServiceReply reply = service.request_code(R"({"email":"ro@example.com"})", "127.0.0.1");
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("read-only"), std::string::npos);
  EXPECT_EQ(mailer.sent(), 0);
  // Reading still works.
  EXPECT_EQ(json::parse(service.validate(BasicCredentials{"acc_x", "whatever1"}).body)["ok"],
            false);
}

// Closes the fixture's connection, then sets SQLite's user_version one above the number of known
// migrations. Opening afterwards fails with a message containing "newer".
TEST_P(SqliteFaultTest, ANewerSchemaIsRefused) {
  storage_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "proxy.db").c_str(), &db), SQLITE_OK);
  std::string bump = "PRAGMA user_version=" + std::to_string(schema_migrations.size() + 1);
  ASSERT_EQ(sqlite3_exec(db, bump.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto opened = open_storage(url_);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("newer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteFaultTest, ::testing::Values(Engine::Sqlite),
                         testing::engine_name);

class PostgresFaultTest : public EngineTest {};

// ALTER DATABASE ... SET applies to sessions opened afterwards, hence the fresh storage from
// open_again. The expectations are those of the SQLite read-only case. reset_postgres at the end
// restores the database for the tests that follow.
TEST_P(PostgresFaultTest, AReadOnlyDatabaseAnswersReadOnly) {
  PGconn* admin = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  PGresult* set = PQexec(admin, "ALTER DATABASE postgres SET default_transaction_read_only = on");
  ASSERT_EQ(PQresultStatus(set), PGRES_COMMAND_OK);
  PQclear(set);
  PQfinish(admin);

  auto opened = open_again();
  ASSERT_NE(opened, nullptr);
  ProxySettings settings;
  TemporaryFolder keys;
  settings.code_key_file = (keys.path() / "code.key").string();
  CapturingMailer mailer;
  CredentialCache cache(std::chrono::minutes(1), 10);
  AccountService service(settings, *opened, mailer, cache);
  ServiceReply reply = service.request_code(R"({"email":"ro@example.com"})", "127.0.0.1");
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("read-only"), std::string::npos) << reply.body;
  EXPECT_EQ(mailer.sent(), 0);
  EXPECT_EQ(json::parse(service.validate(BasicCredentials{"acc_x", "whatever1"}).body)["ok"],
            false);
  EXPECT_TRUE(testing::reset_postgres(url_));
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresFaultTest, ::testing::Values(Engine::Postgres),
                         testing::engine_name);

}  // namespace
}  // namespace hearthkin::proxy

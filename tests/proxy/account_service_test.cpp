#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "engine_fixture.h"
#include "proxy/account_service.h"
#include "proxy/email_address.h"
#include "proxy/schema.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::Engine;
using testing::EngineTest;

// Keeps every code it is asked to send; can be told to refuse.
class CapturingMailer : public Mailer {
 public:
  Result<void, MailError> send_code(const std::string& email, const std::string& code,
                                    int) override {
    std::lock_guard hold(mutex_);
    if (refuse_)
      return fail(*refuse_);
    codes_[email] = code;
    ++sent_;
    return {};
  }
  std::string code_for(const std::string& email) {
    std::lock_guard hold(mutex_);
    return codes_[email];
  }
  int sent() {
    std::lock_guard hold(mutex_);
    return sent_;
  }
  void refuse(std::optional<MailError> error) {
    std::lock_guard hold(mutex_);
    refuse_ = std::move(error);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> codes_;
  std::optional<MailError> refuse_;
  int sent_ = 0;
};

class AccountServiceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    settings_.daily_limit = 3;
    settings_.code_requests_per_address = 4;
    settings_.code_requests_per_client = 6;
    service_ = std::make_unique<AccountService>(settings_, *storage_, mailer_, cache_,
                                                [this]() { return now_; });
  }

  ServiceReply request(const std::string& email, const std::string& client = "127.0.0.1") {
    return service_->request_code(json{{"email", email}}.dump(), client);
  }
  json verify(const std::string& email, const std::string& code, const std::string& password) {
    ServiceReply reply = service_->verify_code(
        json{{"code", code}, {"email", email}, {"password", password}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  // Registers and answers the new account id.
  std::string register_account(const std::string& email, const std::string& password) {
    EXPECT_EQ(request(email).status, 200);
    json answer = verify(email, mailer_.code_for(normalize_email(email).value_or(email)), password);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["accountId"].get<std::string>();
  }
  json validate(const std::string& user, const std::string& password) {
    ServiceReply reply = service_->validate(BasicCredentials{user, password});
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  }

  ProxySettings settings_;
  CapturingMailer mailer_;
  CredentialCache cache_{std::chrono::minutes(5), 1000};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1800000000);
  std::unique_ptr<AccountService> service_;
};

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

  ServiceReply malformed = service_->verify_code(R"({"email":"a@example.com"})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_NE(malformed.body.find("validation_error"), std::string::npos);
}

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
  // The next hour starts afresh.
  now_ += std::chrono::hours(1);
  EXPECT_EQ(request("busy@example.com").status, 200);
}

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

TEST_P(AccountServiceTest, ValidateAcceptsTheIdOrTheAddress) {
  std::string id = register_account("v@example.com", "long enough");
  EXPECT_EQ(validate(id, "long enough"), json({{"ok", true}, {"accountId", id}}));
  EXPECT_EQ(validate("V@Example.com", "long enough"), json({{"ok", true}, {"accountId", id}}));
  EXPECT_EQ(validate(id, "long enougH"), json({{"ok", false}, {"accountId", ""}}));
  EXPECT_EQ(validate("acc_nobody", "long enough"), json({{"ok", false}, {"accountId", ""}}));
  EXPECT_EQ(validate("nobody@example.com", "long enough"),
            json({{"ok", false}, {"accountId", ""}}));
  ServiceReply none = service_->validate(std::nullopt);
  EXPECT_EQ(json::parse(none.body), json({{"ok", false}, {"accountId", ""}}));
}

TEST_P(AccountServiceTest, CacheIsKeyedByAHashAndFollowsTheStoredHash) {
  std::string id = register_account("c@example.com", "long enough");
  EXPECT_EQ(cache_.size(), 0u);
  ASSERT_EQ(validate(id, "long enough")["ok"], true);
  EXPECT_EQ(cache_.size(), 1u);
  std::string key = cache_.key_for(id, "long enough");
  EXPECT_EQ(key.find("long enough"), std::string::npos);
  auto account = storage_->account_by_id(id);
  ASSERT_TRUE(account.ok() && account->has_value());
  EXPECT_TRUE(cache_.matches(key, **account));
  // Another stored hash (a changed password) no longer matches, and the entry is gone.
  AccountRecord changed = **account;
  changed.password_hash = "$argon2id$other";
  EXPECT_FALSE(cache_.matches(key, changed));
  EXPECT_FALSE(cache_.matches(key, **account));
  // A wrong password is never cached.
  EXPECT_EQ(validate(id, "wrong password")["ok"], false);
  EXPECT_FALSE(cache_.matches(cache_.key_for(id, "wrong password"), **account));
}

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

TEST_P(AccountServiceTest, ParallelVerifiesCreateOneAccount) {
  ASSERT_EQ(request("race@example.com").status, 200);
  std::string code = mailer_.code_for("race@example.com");
  std::atomic<int> created = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&]() {
      ServiceReply reply = service_->verify_code(
          json{{"code", code}, {"email", "race@example.com"}, {"password", "long enough"}}.dump());
      if (json::parse(reply.body)["ok"] == true)
        ++created;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(created.load(), 1);
}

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

INSTANTIATE_TEST_SUITE_P(Engines, AccountServiceTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::engine_name);

// SQLite faults: another process holding the write lock, and a read-only database.
class SqliteFaultTest : public EngineTest {};

TEST_P(SqliteFaultTest, ALockedDatabaseAnswersBusyAndWritesNothing) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "proxy.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ProxySettings settings;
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

TEST_P(SqliteFaultTest, AReadOnlyDatabaseAnswersReadOnly) {
  storage_.reset();
  auto opened = open_storage("sqlite://" + (folder_ / "proxy.db").string() + "?mode=ro");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ProxySettings settings;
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

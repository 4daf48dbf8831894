/*
 * Checks the storage layer through the fixture's `storage_`: counters keyed by a name and a day
 * string, account creation and lookup, and how each engine behaves under contention or outage.
 * `StorageTest` is instantiated for both engines; `SqliteStorageTest` and `PostgresStorageTest`
 * are each instantiated for their own engine. `take_from_counter` with a limit answers the new
 * count, or no value once the counter is at the limit, and `give_back_to_counter` lowers it again.
 * The SQLite tests hold the database file's write lock from a second raw connection, or watch its
 * `-wal` log. The PostgreSQL tests stop or restart the cluster through a control command taken
 * from the environment, then check that later calls recover.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace hearthkin::proxy {
namespace {

using std::chrono::steady_clock;
using testing::Engine;
using testing::EngineTest;

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// What both engines promise.
class StorageTest : public EngineTest {};

// Each case takes, then gives back, then reads the counter and takes once more. For example, "two
// taken, three given back" goes 2, 1, 0, 0, and the next take answers 1, not 0.
TEST_P(StorageTest, GivingBackNeverGoesBelowZero) {
  struct Case {
    const char* name;
    int takes;
    int give_backs;
    std::int64_t left;
  };
  const Case cases[] = {
      {"one taken, one given back", 1, 1, 0},
      {"two taken, three given back", 2, 3, 0},
      {"three taken, one given back", 3, 1, 2},
      {"nothing taken, one given back", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One key per case, so the cases run against a single storage without seeing each other's
    // counts.
    std::string key = std::string("chat:") + c.name;
    for (int i = 0; i < c.takes; ++i)
      ASSERT_TRUE(storage_->take_from_counter(key, "2027-01-15", 10).ok());
    for (int i = 0; i < c.give_backs; ++i) {
      auto given = storage_->give_back_to_counter(key, "2027-01-15");
      ASSERT_TRUE(given.ok()) << given.error().message;
    }
    auto left = storage_->counter_value(key, "2027-01-15");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, c.left);
    // The next take counts from there, not from below zero.
    auto next = storage_->take_from_counter(key, "2027-01-15", 10);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->value_or(-1), c.left + 1);
  }
}

// With a limit of 2, two takes fill the counter and a third answers no value. If the give-back on
// the 14th had touched the 15th, the counter would drop to 0 and the last take would answer 1
// instead of 2.
TEST_P(StorageTest, AGivenBackTurnCanBeTakenAgainAtTheLimit) {
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(storage_->take_from_counter("chat:l", "2027-01-15", 2).ok());
  auto full = storage_->take_from_counter("chat:l", "2027-01-15", 2);
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(full->has_value());
  ASSERT_TRUE(storage_->give_back_to_counter("chat:l", "2027-01-15").ok());
  // Only today's counter gives the turn back.
  ASSERT_TRUE(storage_->give_back_to_counter("chat:l", "2027-01-14").ok());
  auto again = storage_->take_from_counter("chat:l", "2027-01-15", 2);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->value_or(-1), 2);
}

// Statements are kept from call to call: each call must see its own values and the
// latest data, also after a call that failed.
TEST_P(StorageTest, RepeatedCallsSeeTheirOwnValuesAndTheLatestData) {
  AccountRecord account{"acc_1", "a@example.com", "hash"};
  ASSERT_TRUE(storage_->put_code(account.email, "code", 2000).ok());
  auto created = storage_->create_account(account, "code", 1000);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, CreateOutcome::Created);
  // The first create used up the code, so the same code a second time answers CodeGone rather than
  // an error or a second account.
  auto gone = storage_->create_account(account, "code", 1000);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, CreateOutcome::CodeGone);
  // Three rounds each repeat the lookups, a hit and a miss. The chat counter rises by one per
  // round, so each round must read the latest count.
  for (int round = 0; round < 3; ++round) {
    auto found = storage_->account_by_id("acc_1");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->email, "a@example.com");
    auto missing = storage_->account_by_id("acc_2");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    auto by_email = storage_->account_by_email("a@example.com");
    ASSERT_TRUE(by_email.ok());
    ASSERT_TRUE(by_email->has_value());
    EXPECT_EQ((*by_email)->id, "acc_1");
    ASSERT_TRUE(storage_->take_from_counter("chat:acc_1", "2027-01-15", 10).ok());
    auto count = storage_->counter_value("chat:acc_1", "2027-01-15");
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, round + 1);
  }
  // Another instance's writes are seen at once.
  auto other = open_again();
  // After the three rounds the counter stands at 3. One take through the second storage must show
  // as 4 at once through the first.
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->take_from_counter("chat:acc_1", "2027-01-15", 10).ok());
  auto count = storage_->counter_value("chat:acc_1", "2027-01-15");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 4);
}

INSTANTIATE_TEST_SUITE_P(Engines, StorageTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         testing::engine_name);

// SQLite with another process at the file.
class SqliteStorageTest : public EngineTest {
 protected:
  std::filesystem::path file() const { return folder_ / "proxy.db"; }
};

TEST_P(SqliteStorageTest, WritesBehindAnotherWriterFailBusyWhileReadsGoOn) {
  AccountRecord account{"acc_r", "r@example.com", "hash"};
  ASSERT_TRUE(storage_->put_code(account.email, "code", 2000).ok());
  ASSERT_TRUE(storage_->create_account(account, "code", 1000).ok());

  // A raw SQLite connection on the same file. BEGIN IMMEDIATE takes the write lock, and the
  // uncommitted insert holds it until the ROLLBACK below.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO counters VALUES ('chat:other', 'p', 1)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);

  const int writers = 8;
  std::vector<double> took(writers);
  // Starts as Failed, so a writer that succeeded also fails the Busy check below.
  std::vector<StoreError::Kind> kinds(writers, StoreError::Kind::Failed);
  std::atomic<int> written = 0;
  auto all_start = steady_clock::now();
  std::vector<std::thread> threads;
  // Eight writers start together; each records how long its take ran and, if it failed, the error
  // kind.
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      auto start = steady_clock::now();
      auto taken = storage_->take_from_counter("chat:acc_r", "2027-01-15", 100);
      took[w] = seconds_since(start);
      if (taken.ok())
        ++written;
      else
        kinds[w] = taken.error().kind;
    });
  }
  // While the writes wait, reads answer from the last commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Reads must not wait for the lock. The count is 0 because the other connection's insert is
  // uncommitted and no take on `chat:acc_r` has succeeded.
  for (int i = 0; i < 5; ++i) {
    auto start = steady_clock::now();
    auto found = storage_->account_by_id("acc_r");
    auto count = storage_->counter_value("chat:acc_r", "2027-01-15");
    EXPECT_LT(seconds_since(start), 2.0);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_TRUE(found->has_value());
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(*count, 0);
  }
  for (auto& t : threads)
    t.join();
  // Queued one behind another they would end at 5, 10, ... 40 s.
  EXPECT_LT(seconds_since(all_start), 20.0);
  EXPECT_EQ(written.load(), 0);
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(kinds[w], StoreError::Kind::Busy) << "writer " << w;
    // Each writer gives up as Busy within 9 s, instead of waiting for the lock indefinitely.
    EXPECT_LT(took[w], 9.0) << "writer " << w;
  }

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // After the lock is released, the first take answers 1, so none of the eight failed writes left
  // a count behind.
  auto taken = storage_->take_from_counter("chat:acc_r", "2027-01-15", 100);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ(taken->value_or(-1), 1);
}

TEST_P(SqliteStorageTest, TheLogIsCheckpointedOffTheRequestPath) {
  std::filesystem::path log = file().string() + "-wal";
  // Unchecked, these commits would leave a log of tens of megabytes.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(storage_->take_from_counter("chat:" + std::to_string(i), "2027-01-15", 10).ok());
    if (i % 10 == 0) {
      ASSERT_TRUE(storage_->counter_value("chat:" + std::to_string(i), "2027-01-15").ok());
    }
  }
  // Once a checkpoint has copied the log back, the next write starts it over, cut short.
  const std::uintmax_t small = 6 * 1024 * 1024;
  std::uintmax_t size = 0;
  auto start = steady_clock::now();
  // A take every 100 ms gives the log a write to restart on. The loop stops once the log is under
  // 6 MiB or after 15 s. The limit of 1000000 keeps the counter from ever filling.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(storage_->take_from_counter("chat:again", "2027-01-15", 1000000).ok());
    size = std::filesystem::file_size(log);
  } while (size >= small && seconds_since(start) < 15.0);
  EXPECT_LT(size, small);
  // The checkpoint must keep the data: the last key still reads 1.
  auto count = storage_->counter_value("chat:4999", "2027-01-15");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteStorageTest, ::testing::Values(Engine::Sqlite),
                         testing::engine_name);

// PostgreSQL going away under a running service and coming back.
class PostgresStorageTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Returns early if the base fixture skipped or failed. Otherwise the test is skipped when no
    // control command is named in the environment.
    if (IsSkipped() || HasFatalFailure())
      return;
    const char* ctl = std::getenv("HEARTHKIN_TEST_POSTGRES_CTL");
    if (ctl == nullptr)
      GTEST_SKIP() << "no cluster to restart (run under with_postgres.sh)";
    ctl_ = ctl;
  }
  // Starts the cluster again even after a test that stopped it, ignoring the command's result.
  void TearDown() override {
    storage_.reset();
    // The next test needs the cluster running; starting a running one changes nothing.
    if (!ctl_.empty())
      (void)std::system((ctl_ + " start >/dev/null 2>&1").c_str());
    EngineTest::TearDown();
  }
  // True only when the control command exits with status 0.
  bool cluster(const std::string& how) { return std::system((ctl_ + " " + how).c_str()) == 0; }
  // Calls from several threads at once, so that the pool holds several connections.
  int take_at_once(int threads, int each) {
    std::atomic<int> taken = 0;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto took = storage_->take_from_counter("chat:p", "2027-01-15", 1000000);
          EXPECT_TRUE(took.ok()) << took.error().message;
          auto read = storage_->account_by_id("acc_p");
          EXPECT_TRUE(read.ok()) << read.error().message;
          if (took.ok())
            ++taken;
        }
      });
    }
    for (auto& t : running)
      t.join();
    return taken.load();
  }

  std::string ctl_;
};

TEST_P(PostgresStorageTest, AfterARestartTheNextCallsSucceed) {
  // Each shutdown mode runs the same round: 80 takes, a restart, 20 sequential takes and code
  // tries, then 40 more concurrent takes.
  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(storage_->put_code("p@example.com", "code", 2000).ok());
    ASSERT_EQ(take_at_once(8, 10), 80);
    auto before = storage_->counter_value("chat:p", "2027-01-15");
    ASSERT_TRUE(before.ok());

    ASSERT_TRUE(cluster(std::string("restart ") + mode));
    // Every pooled connection is dead now; none of it may show.
    for (int i = 0; i < 20; ++i) {
      auto took = storage_->take_from_counter("chat:p", "2027-01-15", 1000000);
      ASSERT_TRUE(took.ok()) << took.error().message;
      auto tried = storage_->count_code_try("p@example.com", 1000, 1000);
      ASSERT_TRUE(tried.ok()) << tried.error().message;
    }
    ASSERT_EQ(take_at_once(8, 5), 40);
    // Each write ran once.
    auto after = storage_->counter_value("chat:p", "2027-01-15");
    ASSERT_TRUE(after.ok());
    // 20 + 40 = 60 takes after the restart. A retried write counted twice would push the total
    // above `before` + 60.
    EXPECT_EQ(*after, *before + 60);
  }
}

TEST_P(PostgresStorageTest, AStoppedDatabaseIsUnavailableUntilItStartsAgain) {
  ASSERT_EQ(take_at_once(4, 2), 8);
  ASSERT_TRUE(cluster("stop fast"));
  // With the cluster stopped, both writes and reads fail as Unavailable, and each attempt returns
  // within 10 s rather than hanging.
  for (int i = 0; i < 3; ++i) {
    auto start = steady_clock::now();
    auto took = storage_->take_from_counter("chat:p", "2027-01-15", 1000000);
    ASSERT_FALSE(took.ok());
    EXPECT_EQ(took.error().kind, StoreError::Kind::Unavailable) << took.error().message;
    auto read = storage_->counter_value("chat:p", "2027-01-15");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, StoreError::Kind::Unavailable) << read.error().message;
    EXPECT_LT(seconds_since(start), 10.0);
  }
  // Opening a fresh storage on the same URL also fails as Unavailable while the cluster is down.
  auto reopened = open_storage(url_);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().kind, StoreError::Kind::Unavailable);

  ASSERT_TRUE(cluster("start"));
  auto took = storage_->take_from_counter("chat:p", "2027-01-15", 1000000);
  ASSERT_TRUE(took.ok()) << took.error().message;
  // 8 takes before the stop plus this one make 9, so none of the failed takes during the outage
  // was counted.
  EXPECT_EQ(took->value_or(-1), 9);
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresStorageTest, ::testing::Values(Engine::Postgres),
                         testing::engine_name);

}  // namespace
}  // namespace hearthkin::proxy

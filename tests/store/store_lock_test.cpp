/*
 * Checks how appending a message behaves while a second database connection holds the write lock.
 * LockHolder takes the lock on its own thread and only returns once the lock is held. Each test
 * appends inside the holder's scope, and leaving that scope joins the thread after its commit. A
 * two-second hold must be waited out, and a seven-second hold must end in a locked error with no
 * row written, so the store's wait lies between the two.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store/conversation_store.h"
#include "store/store_test_support.h"

namespace hearthkin {
namespace {

using testing_support::FolderAppHandle;
using testing_support::RawDatabase;
using testing_support::TempFolder;

// Another program holds the write lock of the database for a while, then commits.
class LockHolder {
 public:
  // The constructor blocks on the promise, so the caller's next statement runs with the write lock
  // already taken; BEGIN IMMEDIATE takes the lock at once instead of at the first write.
  LockHolder(const std::filesystem::path& db_path, std::chrono::seconds hold) {
    thread_ = std::thread([this, db_path, hold] {
      RawDatabase db(db_path);
      db.exec("BEGIN IMMEDIATE");
      db.exec("INSERT INTO memory VALUES ('holder', 'written by the other program', 'x')");
      locked_.set_value();
      std::this_thread::sleep_for(hold);
      db.exec("COMMIT");
    });
    locked_.get_future().wait();
  }
  // Joining here means the holder's commit has finished once the scope ends.
  ~LockHolder() { thread_.join(); }

 private:
  std::promise<void> locked_;
  std::thread thread_;
};

class StoreLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(FolderAppHandle(folder_.path()));
    ASSERT_TRUE(opened.ok()) << error_message(opened.error());
    store_ = std::move(opened).value();
  }

  // Counts through a separate connection and returns text, since RawDatabase reads every value as
  // a string.
  std::string count_of_session() {
    RawDatabase db(store_.db_path);
    return db.single("SELECT count(*) FROM messages WHERE session_id = ?1", {store_.session_id});
  }

  // Declared before store_, so the store is destroyed before the folder is removed.
  TempFolder folder_;
  ConversationStore store_;
};

TEST_F(StoreLockTest, AppendWaitsForAShortLockAndSucceeds) {
  AppResult<void> appended;
  {
    LockHolder holder(store_.db_path, std::chrono::seconds(2));
    appended = append_message(store_, "user", "after the wait");
  }
  ASSERT_TRUE(appended.ok()) << error_message(appended.error());
  RawDatabase db(store_.db_path);
  EXPECT_EQ(db.single("SELECT content FROM messages WHERE session_id = ?1", {store_.session_id}),
            "after the wait");
  // The holder's own row survives, so the append's wait did not undo the other connection's work.
  EXPECT_EQ(db.single("SELECT value FROM memory WHERE key = 'holder'"),
            "written by the other program");
}

TEST_F(StoreLockTest, AppendGivesUpOnALongLockAndWritesNothing) {
  AppResult<void> appended;
  {
    LockHolder holder(store_.db_path, std::chrono::seconds(7));
    appended = append_message(store_, "user", "never stored");
  }
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().kind(), AppError::Kind::Sqlite);
  EXPECT_EQ(error_message(appended.error()), "sqlite error: database is locked");
  EXPECT_EQ(count_of_session(), "0");

  // The store works again once the other program is done.
  ASSERT_TRUE(append_message(store_, "user", "stored now").ok());
  // Only the later message is listed, so the refused append left nothing behind.
  auto messages = recent_messages(store_, 12);
  ASSERT_TRUE(messages.ok());
  EXPECT_EQ(*messages, (std::vector<StoredMessage>{{"user", "stored now"}}));
}

}  // namespace
}  // namespace hearthkin

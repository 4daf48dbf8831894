/*
 * Tests load_code_key, which returns the key stored at a path or, when no file is there, creates
 * one holding the key its callback returns. Each test works in a fresh temporary folder. It checks
 * the returned key, the file's contents and mode, and the text of any refusal. It also counts or
 * flags calls to the callback, which should run only when the file is missing.
 */
#include "proxy/accounts/code_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "proxy/core/secrets.h"

namespace hearthkin::proxy {
namespace {

class CodeKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_secrets());
    folder_ = std::filesystem::temp_directory_path() /
              ("hearthkin-code-key-" + new_secret_key().substr(0, 12));
    // The keys subfolder is not created here, so the first test also shows that loading creates
    // missing parent folders.
    path_ = (folder_ / "keys" / "code.key").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void write_file(const std::string& text, std::filesystem::perms perms) {
    std::filesystem::create_directories(folder_ / "keys");
    std::ofstream(path_) << text;
    std::filesystem::permissions(path_, perms);
  }

  std::filesystem::path folder_;
  std::string path_;
};

TEST_F(CodeKeyFileTest, AMissingFileIsMadeOwnerOnlyFromTheFirstKey) {
  const std::string database_key = new_secret_key();
  int asked = 0;
  auto first_key = [&]() -> StoreResult<std::string> {
    ++asked;
    return database_key;
  };
  auto made = load_code_key(path_, first_key);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, database_key);
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  // Exactly owner read and write; any group or other bit fails.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Only the key file is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "keys"), {}), 1);

  // The second load reads the file back, and asked stays 1, so the callback is not called again.
  auto again = load_code_key(path_, first_key);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, database_key);
  EXPECT_EQ(asked, 1);
}

TEST_F(CodeKeyFileTest, InstancesStartingTogetherAgreeOnOneKey) {
  std::mutex mutex;
  std::set<std::string> offered;
  std::set<std::string> loaded;
  std::vector<std::thread> threads;
  // Eight threads race to create the same missing file, each offering a fresh key.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&]() {
      // Each instance offers a key of its own; one file wins for all.
      auto result = load_code_key(path_, [&]() -> StoreResult<std::string> {
        std::string key = new_secret_key();
        std::lock_guard hold(mutex);
        offered.insert(key);
        return key;
      });
      std::lock_guard hold(mutex);
      ASSERT_TRUE(result.ok()) << result.error();
      loaded.insert(*result);
    });
  }
  for (auto& thread : threads)
    thread.join();
  // All eight loads return one key, one that was offered, and the file holds exactly it, so no
  // later write replaced a key already returned.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(offered.contains(*loaded.begin()));
  std::string text;
  std::ifstream(path_) >> text;
  EXPECT_EQ(text, *loaded.begin());
}

TEST_F(CodeKeyFileTest, ABadFileIsRefusedWithAMessage) {
  using std::filesystem::perms;
  struct Case {
    std::string text;
    perms mode;
    std::string message;
  };
  const std::string key = new_secret_key();
  // A valid key that is group-readable is refused; non-hex text, a truncated key and an empty file
  // all fail the format check; mode none makes the file unreadable.
  const std::vector<Case> cases = {
      {key + "\n", perms::owner_read | perms::owner_write | perms::group_read,
       "readable by others"},
      {"not a key\n", perms::owner_read | perms::owner_write, "hexadecimal"},
      {key.substr(0, 40) + "\n", perms::owner_read, "hexadecimal"},
      {"", perms::owner_read, "hexadecimal"},
      {key + "\n", perms::none, "cannot open"},
  };
  for (const Case& c : cases) {
    write_file(c.text, c.mode);
    auto loaded = load_code_key(path_, []() -> StoreResult<std::string> {
      ADD_FAILURE() << "a present file is never made again";
      return std::string();
    });
    // A process running as root can open a mode-000 file, so that case is skipped when it loads.
    if (c.mode == perms::none && loaded.ok())
      continue;  // run as root: every file is readable
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_NE(loaded.error().find(c.message), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(path_), std::string::npos) << loaded.error();
    // Removing the file lets the next case write it anew, even after a case made it unreadable.
    std::filesystem::remove(path_);
  }
}

TEST_F(CodeKeyFileTest, AFailingDatabaseLeavesNoFile) {
  auto loaded = load_code_key(path_, []() -> StoreResult<std::string> {
    return fail(StoreError{StoreError::Kind::Busy, "database is locked"});
  });
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("database is locked"), std::string::npos);
  // A failed callback leaves no file, so the next load calls it again.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(load_code_key("", []() -> StoreResult<std::string> { return new_secret_key(); }));
}

}  // namespace
}  // namespace hearthkin::proxy

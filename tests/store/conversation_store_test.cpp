/*
 * Tests the conversation store. open_store creates the folder, the database with its schema and a
 * new session on each open; append_message writes rows for that session; recent_messages reads the
 * newest of them; memory_value looks up one key. Each test gets its own TempFolder, and TearDown
 * checks that no file under it is still open, so every call must close its connection, on error
 * paths too. RawDatabase opens the same file directly to plant rows with chosen times and values,
 * or to break the schema under the store.
 */
#include "store/conversation_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include "store/store_test_support.h"

namespace hearthkin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::FolderAppHandle;
using testing_support::open_files_under;
using testing_support::RawDatabase;
using testing_support::TempFolder;

// A lowercase version-4 UUID: 4 starts the third group, and 8, 9, a or b starts the fourth.
const std::regex kUuidShape(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// A UTC time with an optional fraction of one to nine digits whose last digit is not zero, so
// trailing zeros are never written.
const std::regex kTimeShape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z$)");

class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every operation closes its connection, on the failing paths too.
    EXPECT_THAT(open_files_under(folder_.path()), IsEmpty());
  }

  std::filesystem::path data_dir() const { return folder_.path() / "data"; }
  std::filesystem::path db_path() const { return data_dir() / "hearthkin.sqlite"; }

  // On failure the test is marked failed and a default store comes back, so later steps still run
  // and report their own errors.
  ConversationStore open() {
    auto store = open_store(FolderAppHandle(data_dir()));
    if (!store) {
      ADD_FAILURE() << error_message(store.error());
      return {};
    }
    return std::move(store).value();
  }

  TempFolder folder_;
};

// Same pattern: an empty list on failure, with the failure recorded.
std::vector<StoredMessage> recent(const ConversationStore& store, std::uint64_t limit) {
  auto messages = recent_messages(store, limit);
  if (!messages) {
    ADD_FAILURE() << error_message(messages.error());
    return {};
  }
  return std::move(messages).value();
}

StoredMessage msg(std::string role, std::string content) {
  return {std::move(role), std::move(content)};
}

// --- open_store

TEST_F(StoreTest, FirstOpenCreatesFolderDatabaseAndOneSession) {
  // All three missing folder levels are created.
  auto handle = FolderAppHandle(folder_.path() / "a" / "b" / "c");
  auto store = open_store(handle);
  ASSERT_TRUE(store.ok()) << error_message(store.error());
  EXPECT_EQ(store->db_path, folder_.path() / "a" / "b" / "c" / "hearthkin.sqlite");
  EXPECT_TRUE(std::regex_match(store->session_id, kUuidShape)) << store->session_id;

  RawDatabase db(store->db_path);
  auto rows = db.query("SELECT id, started_at, ended_at FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], store->session_id);
  EXPECT_TRUE(std::regex_match(rows[0][1], kTimeShape)) << rows[0][1];
  // RawDatabase shows NULL as <null>, so the new session has no end time.
  EXPECT_EQ(rows[0][2], "<null>");
  EXPECT_EQ(db.single("SELECT count(*) FROM messages"), "0");
}

TEST_F(StoreTest, SchemaHasThreeTablesWithTheirColumnsAndNoOtherIndex) {
  open();
  RawDatabase db(db_path());
  EXPECT_THAT(db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre(ElementsAre("memory"), ElementsAre("messages"), ElementsAre("sessions")));
  for (const auto& index : db.query("SELECT name FROM sqlite_master WHERE type = 'index'")) {
    // Only the automatic indexes SQLite makes for the TEXT primary keys may exist.
    EXPECT_THAT(index[0], StartsWith("sqlite_autoindex_")) << "an index of our own";
  }
  EXPECT_THAT(db.query("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"),
              ElementsAre(ElementsAre("0")));

  // name, type, not null, primary key
  struct Expected {
    const char* table;
    std::vector<std::vector<std::string>> columns;
  };
  // SQLite does not imply NOT NULL for a TEXT primary key, hence 0 in the id and key rows.
  const Expected expected[] = {
      {"sessions",
       {{"id", "TEXT", "0", "1"},
        {"started_at", "TEXT", "1", "0"},
        {"ended_at", "TEXT", "0", "0"}}},
      {"messages",
       {{"id", "TEXT", "0", "1"},
        {"session_id", "TEXT", "1", "0"},
        {"role", "TEXT", "1", "0"},
        {"content", "TEXT", "1", "0"},
        {"created_at", "TEXT", "1", "0"}}},
      {"memory",
       {{"key", "TEXT", "0", "1"}, {"value", "TEXT", "1", "0"}, {"updated_at", "TEXT", "1", "0"}}},
  };
  for (const auto& table : expected) {
    SCOPED_TRACE(table.table);
    // ORDER BY cid keeps the declared column order.
    EXPECT_EQ(db.query(std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") +
                       table.table + "') ORDER BY cid"),
              table.columns);
  }
}

TEST_F(StoreTest, JournalModeIsWal) {
  open();
  RawDatabase db(db_path());
  EXPECT_EQ(db.single("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, FoldersAndDatabaseFilesAreTheOwnersOnly) {
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  // A loose umask, as on many desktops, must not decide who can read the history.
  mode_t old_mask = ::umask(022);
  const std::filesystem::path made = folder_.path() / "made" / "data";
  auto store = open_store(FolderAppHandle(made));
  ASSERT_TRUE(store.ok()) << error_message(store.error());
  {
    // While this connection is open, the -wal and -shm files stay in place and are checked too.
    RawDatabase reader(store->db_path);  // keeps the journal files in place
    reader.single("SELECT count(*) FROM messages");
    ASSERT_TRUE(append_message(*store, "user", "hello").ok());
    // The parent folder that open_store created is also limited to the owner.
    EXPECT_EQ(mode_of(folder_.path() / "made"), 0700u);
    EXPECT_EQ(mode_of(made), 0700u);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(made)) {
      names.insert(entry.path().filename().string());
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{"hearthkin.sqlite", "hearthkin.sqlite-shm",
                                            "hearthkin.sqlite-wal"}));
  }

  // A database made earlier with the default rights is tightened at the next start.
  const std::filesystem::path older = folder_.path() / "older";
  std::filesystem::create_directories(older);
  // An empty file, which SQLite opens as a new database.
  std::ofstream(older / "hearthkin.sqlite").close();
  ::chmod((older / "hearthkin.sqlite").c_str(), 0644);
  ::umask(old_mask);
  ASSERT_TRUE(open_store(FolderAppHandle(older)).ok());
  EXPECT_EQ(mode_of(older / "hearthkin.sqlite"), 0600u);
}

TEST_F(StoreTest, EachOpenIsANewSessionThatSeesNoEarlierMessages) {
  auto first = open();
  ASSERT_TRUE(append_message(first, "user", "from the first start").ok());
  auto second = open();
  EXPECT_NE(first.session_id, second.session_id);

  RawDatabase db(db_path());
  EXPECT_EQ(db.single("SELECT count(*) FROM sessions"), "2");
  // The new session id is in the table; it is bound as a parameter.
  EXPECT_EQ(db.single("SELECT count(*) FROM sessions WHERE id = ?1", {second.session_id}), "1");
  // Even the largest limit answers nothing, because the first session's message does not belong to
  // this session.
  EXPECT_THAT(recent(second, std::numeric_limits<std::uint64_t>::max()), IsEmpty());
  // The first store still reads its own message.
  EXPECT_THAT(recent(first, 10), ElementsAre(msg("user", "from the first start")));
}

TEST_F(StoreTest, ReopeningKeepsRowsAndADeletedDatabaseIsRecreated) {
  open();
  {
    RawDatabase db(db_path());
    db.exec("INSERT INTO memory (key, value, updated_at) VALUES ('user_profile', 'kept', 'x')");
  }
  auto again = open();
  // A row planted directly survives the reopen.
  EXPECT_EQ(memory_value(again, "user_profile").value(), "kept");

  // Deleting the file drops every earlier row; the next open builds the schema, the session and
  // WAL mode again.
  std::filesystem::remove(db_path());
  auto fresh = open();
  RawDatabase db(db_path());
  EXPECT_EQ(db.single("SELECT id FROM sessions"), fresh.session_id);
  EXPECT_EQ(db.single("SELECT count(*) FROM memory"), "0");
  EXPECT_EQ(db.single("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, FolderInPlaceOfTheDatabaseFailsWithTheLibraryMessage) {
  // A folder sits at the database path, so SQLite cannot open it as a file.
  std::filesystem::create_directories(db_path());
  auto store = open_store(FolderAppHandle(data_dir()));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), AppError::Kind::Sqlite);
  // error_message puts the sqlite error: prefix before the library's own text.
  EXPECT_EQ(error_message(store.error()), "sqlite error: unable to open database file");
}

TEST_F(StoreTest, FileThatIsNoDatabaseFailsTheSchemaScript) {
  std::filesystem::create_directories(data_dir());
  // 4096 bytes that form no valid header; the error comes when the schema script first reads the
  // file.
  std::ofstream(db_path()) << std::string(4096, 'x');
  auto store = open_store(FolderAppHandle(data_dir()));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(error_message(store.error()), "sqlite error: file is not a database");
}

TEST_F(StoreTest, UnresolvableFolderFailsWithTheShellText) {
  auto store = open_store(FolderAppHandle::unresolvable());
  ASSERT_FALSE(store.ok());
  // message() is the bare text, without the prefix that error_message adds.
  EXPECT_EQ(store.error().kind(), AppError::Kind::ShellPath);
  EXPECT_EQ(store.error().message(), "unknown path");
}

TEST_F(StoreTest, FolderThatCannotBeCreatedFailsWithIo) {
  std::ofstream(folder_.path() / "plain-file") << "x";
  // The parent is a regular file, so creating data fails with an Io error and leaves nothing
  // behind.
  auto store = open_store(FolderAppHandle(folder_.path() / "plain-file" / "data"));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), AppError::Kind::Io);
  EXPECT_THAT(error_message(store.error()), StartsWith("io error: "));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "plain-file" / "data"));
}

// --- append_message

TEST_F(StoreTest, AppendWritesIdSessionRoleContentAndTime) {
  auto store = open();
  ASSERT_TRUE(append_message(store, "user", "hello").ok());
  ASSERT_TRUE(append_message(store, "assistant", "hi").ok());

  RawDatabase db(db_path());
  auto rows = db.query("SELECT id, session_id, role, content, created_at FROM messages");
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    EXPECT_TRUE(std::regex_match(row[0], kUuidShape)) << row[0];
    EXPECT_EQ(row[1], store.session_id);
    EXPECT_TRUE(std::regex_match(row[4], kTimeShape)) << row[4];
    ids.insert(row[0]);
  }
  // Each message gets its own id.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(db.single("SELECT content FROM messages WHERE role = 'user'"), "hello");
  EXPECT_EQ(db.single("SELECT content FROM messages WHERE role = 'assistant'"), "hi");
}

TEST_F(StoreTest, TextsAreStoredAndReadBackUnchanged) {
  using namespace std::string_literals;
  // Quotes, SQL fragments, parameter markers, line breaks, an empty text, multibyte characters and
  // an inner NUL must all come back byte for byte, which needs bound parameters and lengths that
  // do not stop at NUL.
  const StoredMessage cases[] = {
      msg("user", "it's \"quoted\"; DROP TABLE messages; --"),
      msg("assistant", "'); DELETE FROM sessions; SELECT ('"),
      msg("user", "line one\nline two\r\n\n  indented\ttab "),
      msg("ro'le;\n\"x\"", "?1 ?2 :name @p $q"),
      msg("user", ""),
      msg("assistant", "ずんだもんなのだ 🫛"),
      msg("user", "inner\0nul"s),
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.content);
    // A session of its own per case, so the order of equal times plays no part.
    auto store = open();
    ASSERT_TRUE(append_message(store, expected.role, expected.content).ok());
    EXPECT_THAT(recent(store, 5), ElementsAre(expected));
  }
  RawDatabase db(db_path());
  // One row per case, each in its own session.
  EXPECT_EQ(db.single("SELECT count(*) FROM messages"), std::to_string(std::size(cases)));
}

TEST_F(StoreTest, MissingTableFailsWithTheLibraryMessage) {
  auto store = open();
  {
    RawDatabase db(db_path());
    // The table is dropped under the open store, and both calls then report the missing table.
    db.exec("DROP TABLE messages");
  }
  auto appended = append_message(store, "user", "x");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(error_message(appended.error()), "sqlite error: no such table: messages");
  auto read = recent_messages(store, 5);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(error_message(read.error()), "sqlite error: no such table: messages");
}

// --- recent_messages

TEST_F(StoreTest, LimitSelectsTheNewestOldestFirst) {
  auto store = open();
  // A second session, whose message gets the newest time of all.
  auto other = open();
  {
    RawDatabase db(db_path());
    // Inserted out of order; the times decide.
    db.insert_message(store.session_id, "user", "m3", "2025-01-02T03:04:03Z");
    db.insert_message(store.session_id, "user", "m1", "2025-01-02T03:04:01Z");
    db.insert_message(store.session_id, "assistant", "m5", "2025-01-02T03:04:05Z");
    db.insert_message(store.session_id, "assistant", "m2", "2025-01-02T03:04:02Z");
    db.insert_message(store.session_id, "user", "m4", "2025-01-02T03:04:04Z");
    // Newer messages of another session never count.
    db.insert_message(other.session_id, "user", "other", "2030-01-01T00:00:00Z");
  }
  const std::vector<StoredMessage> all = {msg("user", "m1"), msg("assistant", "m2"),
                                          msg("user", "m3"), msg("user", "m4"),
                                          msg("assistant", "m5")};
  struct Case {
    std::uint64_t limit;
    std::vector<StoredMessage> expected;
  };
  // Limit 0 gives nothing and limits above five give all. Limits from 2^63 up do not fit SQLite's
  // signed 64-bit integer, yet they must still give every message.
  const Case cases[] = {
      {0, {}},
      {1, {msg("assistant", "m5")}},
      {3, {msg("user", "m3"), msg("user", "m4"), msg("assistant", "m5")}},
      {5, all},
      {6, all},
      {std::uint64_t{1} << 62, all},
      {(std::uint64_t{1} << 63) - 1, all},
      {std::uint64_t{1} << 63, all},
      {(std::uint64_t{1} << 63) + 1, all},
      {std::numeric_limits<std::uint64_t>::max(), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    // Always the newest messages up to the limit, listed oldest first.
    EXPECT_EQ(recent(store, c.limit), c.expected);
  }
}

TEST_F(StoreTest, OrderIsTheTextOrderOfTimes) {
  auto store = open();
  {
    RawDatabase db(db_path());
    db.insert_message(store.session_id, "user", "whole", "2025-01-02T03:04:05Z");
    db.insert_message(store.session_id, "user", "point-1", "2025-01-02T03:04:05.1Z");
    db.insert_message(store.session_id, "user", "point-15", "2025-01-02T03:04:05.15Z");
    db.insert_message(store.session_id, "user", "earlier", "2025-01-02T03:04:04.9999999Z");
    // A seven-digit fraction lying just past the whole second.
    db.insert_message(store.session_id, "user", "tick", "2025-01-02T03:04:05.0000001Z");
  }
  // .1Z after .15Z, and the whole second after every fraction of it.
  EXPECT_EQ(recent(store, 10),
            (std::vector<StoredMessage>{msg("user", "earlier"), msg("user", "tick"),
                                        msg("user", "point-15"), msg("user", "point-1"),
                                        msg("user", "whole")}));
  // The cut follows the same text order: '.' and '5' both sort below 'Z', so the two greatest
  // texts are the .1 time and the whole second.
  EXPECT_EQ(recent(store, 2),
            (std::vector<StoredMessage>{msg("user", "point-1"), msg("user", "whole")}));
}

TEST_F(StoreTest, SessionWithoutMessagesAnswersNothing) {
  auto earlier = open();
  ASSERT_TRUE(append_message(earlier, "user", "old").ok());
  auto store = open();
  // An earlier session's message never counts, whatever the limit.
  EXPECT_THAT(recent(store, 0), IsEmpty());
  EXPECT_THAT(recent(store, 12), IsEmpty());
  EXPECT_THAT(recent(store, std::numeric_limits<std::uint64_t>::max()), IsEmpty());
}

TEST_F(StoreTest, ValueThatIsNotTextFailsTheWholeList) {
  // Numbers put into these TEXT columns turn into text; a blob or broken UTF-8 does not.
  const struct {
    const char* role_sql;
    const char* content_sql;
  } cases[] = {
      {"'user'", "X'00FF'"},
      {"X'75736572'", "'fine'"},
      {"'user'", "CAST(X'FF' AS TEXT)"},
  };
  // The three cases are a blob in content, a blob in role, and text whose bytes are not valid
  // UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_sql);
    auto store = open();
    {
      RawDatabase db(db_path());
      db.insert_message(store.session_id, "user", "good before", "2025-01-01T00:00:00Z");
      // &c - cases gives the case index 0, 1 or 2, so each bad row has its own id in the shared
      // file.
      db.exec(std::string("INSERT INTO messages VALUES ('bad-") + std::to_string(&c - cases) +
              "', '" + store.session_id + "', " + c.role_sql + ", " + c.content_sql +
              ", '2025-01-01T00:00:01Z')");
      db.insert_message(store.session_id, "user", "good after", "2025-01-01T00:00:02Z");
    }
    // One bad row between two good ones fails the whole read; the row is not skipped.
    auto read = recent_messages(store, 10);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), AppError::Kind::Sqlite);
    EXPECT_THAT(error_message(read.error()), StartsWith("sqlite error: "));
  }
}

// --- memory_value

TEST_F(StoreTest, MemoryValueIsAbsentPresentOrExact) {
  auto store = open();
  // A missing key is an ok answer with no value, not an error.
  EXPECT_EQ(memory_value(store, "user_profile").value(), std::nullopt);

  const std::string profile = "name: \"Aoi\"; likes tea\nit's fine\r\n日本語";
  {
    RawDatabase db(db_path());
    // Single quotes are doubled for the SQL literal.
    db.exec("INSERT INTO memory VALUES ('user_profile', '" +
            std::regex_replace(profile, std::regex("'"), "''") + "', '2025-01-01T00:00:00Z')");
    db.exec("INSERT INTO memory VALUES ('empty', '', '2025-01-01T00:00:00Z')");
    db.exec("INSERT INTO memory VALUES ('it''s; key', 'quoted key', '2025-01-01T00:00:00Z')");
  }
  const struct {
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"user_profile", profile},       {"empty", std::string()},
      {"it's; key", "quoted key"},     {"USER_PROFILE", std::nullopt},
      {"user_profile ", std::nullopt}, {"' OR '1'='1", std::nullopt},
  };
  // An empty value comes back as an empty string, not as absent. Keys match exactly, so a change
  // of case, a trailing space or a SQL-looking key finds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto value = memory_value(store, c.key);
    ASSERT_TRUE(value.ok()) << error_message(value.error());
    EXPECT_EQ(*value, c.expected);
  }
}

TEST_F(StoreTest, MemoryValueThatIsNotTextFails) {
  auto store = open();
  {
    RawDatabase db(db_path());
    // A blob and bytes that are not valid UTF-8 make the lookup fail instead of answering a value.
    db.exec("INSERT INTO memory VALUES ('blob', X'6869', 'x')");
    db.exec("INSERT INTO memory VALUES ('not utf-8', CAST(X'C328' AS TEXT), 'x')");
  }
  for (const char* key : {"blob", "not utf-8"}) {
    SCOPED_TRACE(key);
    auto value = memory_value(store, key);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().kind(), AppError::Kind::Sqlite);
    EXPECT_THAT(error_message(value.error()), StartsWith("sqlite error: "));
  }
}

}  // namespace
}  // namespace hearthkin

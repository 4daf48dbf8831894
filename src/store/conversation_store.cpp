#include "store/conversation_store.h"

#include <algorithm>
#include <bit>
#include <system_error>
#include <utility>

#include "core/private_folder.h"
#include "core/time_text.h"
#include "core/uuid.h"
#include "store/sqlite_connection.h"

// Propagates the error of a Result expression out of the enclosing function.
#define HEARTHKIN_TRY(expr)                        \
  do {                                             \
    auto try_result_ = (expr);                     \
    if (!try_result_) {                            \
      return fail(std::move(try_result_).error()); \
    }                                              \
  } while (false)

namespace hearthkin {

namespace {

constexpr const char* kDatabaseFileName = "hearthkin.sqlite";

// Run at every start; each statement is idempotent.
constexpr const char* kSchemaScript = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kInsertSession = "INSERT INTO sessions (id, started_at) VALUES (?1, ?2)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kSelectRecent =
    "SELECT role, content FROM messages WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kSelectMemory = "SELECT value FROM memory WHERE key = ?1";

AppResult<void> run_schema_script(const std::filesystem::path& db_path) {
  auto connection = SqliteConnection::open(db_path);
  if (!connection) {
    return fail(std::move(connection).error());
  }
  return connection->execute_batch(kSchemaScript);
}

AppResult<void> insert_session(const std::filesystem::path& db_path, const std::string& id,
                               const std::string& started_at) {
  auto connection = SqliteConnection::open(db_path);
  if (!connection) {
    return fail(std::move(connection).error());
  }
  auto insert = connection->prepare(kInsertSession);
  if (!insert) {
    return fail(std::move(insert).error());
  }
  HEARTHKIN_TRY(insert->bind_text(1, id));
  HEARTHKIN_TRY(insert->bind_text(2, started_at));
  return insert->execute();
}

}  // namespace

AppResult<ConversationStore> open_store(const AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) {
    return fail(std::move(folder).error());
  }
  std::filesystem::path db_path = *folder / kDatabaseFileName;

  HEARTHKIN_TRY(create_private_folders(db_path.parent_path()));
  // The database's journal files take its rights, so they are private too.
  make_private_file(db_path);

  auto session_id = new_uuid_v4();
  if (!session_id) {
    return fail(std::move(session_id).error());
  }
  HEARTHKIN_TRY(run_schema_script(db_path));

  auto started_at = rfc3339_utc_now();
  if (!started_at) {
    return fail(std::move(started_at).error());
  }
  HEARTHKIN_TRY(insert_session(db_path, *session_id, *started_at));

  return ConversationStore{std::move(db_path), std::move(session_id).value()};
}

AppResult<void> append_message(const ConversationStore& store, std::string_view role,
                               std::string_view content) {
  auto id = new_uuid_v4();
  if (!id) {
    return fail(std::move(id).error());
  }
  auto created_at = rfc3339_utc_now();
  if (!created_at) {
    return fail(std::move(created_at).error());
  }

  auto connection = SqliteConnection::open(store.db_path);
  if (!connection) {
    return fail(std::move(connection).error());
  }
  auto insert = connection->prepare(kInsertMessage);
  if (!insert) {
    return fail(std::move(insert).error());
  }
  HEARTHKIN_TRY(insert->bind_text(1, *id));
  HEARTHKIN_TRY(insert->bind_text(2, store.session_id));
  HEARTHKIN_TRY(insert->bind_text(3, role));
  HEARTHKIN_TRY(insert->bind_text(4, content));
  HEARTHKIN_TRY(insert->bind_text(5, *created_at));
  return insert->execute();
}

AppResult<std::vector<StoredMessage>> recent_messages(const ConversationStore& store,
                                                      std::uint64_t limit) {
  auto connection = SqliteConnection::open(store.db_path);
  if (!connection) {
    return fail(std::move(connection).error());
  }
  auto select = connection->prepare(kSelectRecent);
  if (!select) {
    return fail(std::move(select).error());
  }
  HEARTHKIN_TRY(select->bind_text(1, store.session_id));
  // Taken bit for bit: 2^63 and above become negative, which the database reads as no limit.
  HEARTHKIN_TRY(select->bind_int64(2, std::bit_cast<std::int64_t>(limit)));

  std::vector<StoredMessage> messages;
  for (;;) {
    auto row = select->step();
    if (!row) {
      return fail(std::move(row).error());
    }
    if (!*row) {
      break;
    }
    auto role = select->column_text(0);
    if (!role) {
      return fail(std::move(role).error());
    }
    auto content = select->column_text(1);
    if (!content) {
      return fail(std::move(content).error());
    }
    messages.push_back({std::move(role).value(), std::move(content).value()});
  }
  std::reverse(messages.begin(), messages.end());
  return messages;
}

AppResult<std::optional<std::string>> memory_value(const ConversationStore& store,
                                                   std::string_view key) {
  auto connection = SqliteConnection::open(store.db_path);
  if (!connection) {
    return fail(std::move(connection).error());
  }
  auto select = connection->prepare(kSelectMemory);
  if (!select) {
    return fail(std::move(select).error());
  }
  HEARTHKIN_TRY(select->bind_text(1, key));
  auto row = select->step();
  if (!row) {
    return fail(std::move(row).error());
  }
  if (!*row) {
    return std::optional<std::string>();
  }
  auto value = select->column_text(0);
  if (!value) {
    return fail(std::move(value).error());
  }
  return std::optional<std::string>(std::move(value).value());
}

}  // namespace hearthkin

#undef HEARTHKIN_TRY

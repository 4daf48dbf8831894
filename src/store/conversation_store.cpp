/*
 * Keeps sessions, messages and memory values in one SQLite file in the app data folder. open_store
 * makes the folder, runs the schema and inserts a session row with a new UUID and UTC start time.
 * The returned handle carries only the path and that session id. Every later operation goes
 * through with_statement, which opens its own connection, prepares one statement, and lets the
 * caller bind and step it. Both the statement and the connection close when that call returns, so
 * no connection is shared between calls.
 */
#include "store/conversation_store.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "core/private_folder.h"
#include "core/time_text.h"
#include "core/uuid.h"
#include "store/sqlite_connection.h"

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

// Placeholders are numbered so that bind_texts can fill them in the order the texts are listed.
constexpr std::string_view kInsertSession = "INSERT INTO sessions (id, started_at) VALUES (?1, ?2)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// DESC with LIMIT picks the newest rows, and read_messages reverses them. For messages at t1, t2,
// t3 and limit 2, the query yields t3, t2, and the caller gets t2, t3.
constexpr std::string_view kSelectRecent =
    "SELECT role, content FROM messages WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kSelectMemory = "SELECT value FROM memory WHERE key = ?1";

// Opens a connection for one operation and hands `body` the prepared statement, which is
// finalised before the connection closes.
template <class Body>
auto with_statement(const std::filesystem::path& db_path, std::string_view sql, Body&& body) {
  // The statement lives inside the connection's lambda, so its destructor runs before the
  // connection's.
  return SqliteConnection::open(db_path).and_then([&](SqliteConnection connection) {
    return connection.prepare(sql).and_then(
        [&](SqliteStatement statement) { return body(statement); });
  });
}

// Binds the texts to ?1, ?2, ... in order; the first error stops it.
AppResult<void> bind_texts(SqliteStatement& statement,
                           std::initializer_list<std::string_view> texts) {
  // SQLite parameters start at 1, not 0.
  int index = 1;
  for (std::string_view text : texts) {
    auto bound = statement.bind_text(index++, text);
    if (!bound) {
      return bound;
    }
  }
  return {};
}

// The schema gets its own connection. The WAL journal mode it sets is stored in the database file,
// so it holds for later connections too.
AppResult<void> run_schema_script(const std::filesystem::path& db_path) {
  return SqliteConnection::open(db_path).and_then(
      [](SqliteConnection connection) { return connection.execute_batch(kSchemaScript); });
}

AppResult<void> insert_session(const std::filesystem::path& db_path, const std::string& id,
                               const std::string& started_at) {
  return with_statement(db_path, kInsertSession, [&](SqliteStatement& insert) {
    return bind_texts(insert, {id, started_at}).and_then([&] { return insert.execute(); });
  });
}

// Creates the schema and a new session row in a database whose folder exists.
AppResult<ConversationStore> start_session(std::filesystem::path db_path) {
  // The id is made before any database work, so a UUID failure leaves the database untouched.
  auto session_id = new_uuid_v4();
  if (!session_id) {
    return fail(std::move(session_id).error());
  }
  // The schema must run before the insert, because the sessions table may not exist yet on a first
  // start.
  return run_schema_script(db_path)
      .and_then(rfc3339_utc_now)
      .and_then([&](const std::string& started_at) {
        return insert_session(db_path, *session_id, started_at);
      })
      .transform([&] {
        // The session id is moved out only on success. The error paths above return before this
        // point.
        return ConversationStore{std::move(db_path), std::move(session_id).value()};
      });
}

// Role is read before content. Either column failing, for example NULL or non-UTF-8, fails the
// whole message.
AppResult<StoredMessage> read_message(const SqliteStatement& select) {
  return select.column_text(0).and_then([&](std::string role) {
    return select.column_text(1).transform([&](std::string content) {
      return StoredMessage{std::move(role), std::move(content)};
    });
  });
}

AppResult<std::vector<StoredMessage>> read_messages(SqliteStatement& select) {
  std::vector<StoredMessage> messages;
  for (;;) {
    // A step error returns at once and discards any rows already read.
    auto row = select.step();
    if (!row) {
      return fail(std::move(row).error());
    }
    if (!*row) {
      break;
    }
    auto message = read_message(select);
    if (!message) {
      return fail(std::move(message).error());
    }
    messages.push_back(std::move(message).value());
  }
  // Rows arrive newest first, and this puts them oldest first for the chat turn.
  std::reverse(messages.begin(), messages.end());
  return messages;
}

}  // namespace

AppResult<ConversationStore> open_store(const AppHandle& app) {
  return app.app_data_dir().and_then([](const std::filesystem::path& folder) {
    std::filesystem::path db_path = folder / kDatabaseFileName;
    return create_private_folders(db_path.parent_path()).and_then([&] {
      // The database's journal files take its rights, so they are private too.
      make_private_file(db_path);
      return start_session(std::move(db_path));
    });
  });
}

AppResult<void> append_message(const ConversationStore& store, std::string_view role,
                               std::string_view content) {
  // The id and timestamp are made before the connection opens, so their failure touches nothing.
  auto id = new_uuid_v4();
  if (!id) {
    return fail(std::move(id).error());
  }
  auto created_at = rfc3339_utc_now();
  if (!created_at) {
    return fail(std::move(created_at).error());
  }
  return with_statement(store.db_path, kInsertMessage, [&](SqliteStatement& insert) {
    return bind_texts(insert, {*id, store.session_id, role, content, *created_at}).and_then([&] {
      return insert.execute();
    });
  });
}

AppResult<std::vector<StoredMessage>> recent_messages(const ConversationStore& store,
                                                      std::uint64_t limit) {
  return with_statement(store.db_path, kSelectRecent, [&](SqliteStatement& select) {
    // The session id fills ?1 and the limit fills ?2. A limit of 0 gives an empty list.
    return bind_texts(select, {store.session_id})
        .and_then([&] {
          // Bit for bit: 2^63 and above become negative, which the database reads as no limit.
          return select.bind_int64(2, std::bit_cast<std::int64_t>(limit));
        })
        .and_then([&] { return read_messages(select); });
  });
}

AppResult<std::optional<std::string>> memory_value(const ConversationStore& store,
                                                   std::string_view key) {
  return with_statement(store.db_path, kSelectMemory, [&](SqliteStatement& select) {
    return bind_texts(select, {key})
        .and_then([&] { return select.step(); })
        .and_then([&](bool row) -> AppResult<std::optional<std::string>> {
          // The key is the primary key, so there is at most one row. A missing row is an empty
          // optional, not an error.
          if (!row) {
            return std::optional<std::string>();
          }
          return select.column_text(0).transform(
              [](std::string value) { return std::optional<std::string>(std::move(value)); });
        });
  });
}

}  // namespace hearthkin

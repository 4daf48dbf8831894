// Prints the time per append_message and per recent_messages (limit 12) with a given number
// of messages already in the table, all of them in the current session.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/time_text.h"
#include "store/conversation_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Points the data and cache directories at the per-size folder, so open_store creates its database
// there.
class BenchAppHandle final : public hearthkin::AppHandle {
 public:
  explicit BenchAppHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  hearthkin::AppResult<std::filesystem::path> app_data_dir() const override { return dir_; }
  hearthkin::AppResult<std::filesystem::path> app_cache_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Fills the table in one transaction; going through append_message would take minutes.
bool fill(const hearthkin::ConversationStore& store, int count) {
  // A second connection to the store's own file writes the rows directly, beside the store.
  sqlite3* db = nullptr;
  if (sqlite3_open(store.db_path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return false;
  }
  // All inserts share one transaction, so the whole fill costs a single commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, session_id, role, content, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  // Timestamps run from a day before the run, one millisecond apart, so they strictly increase;
  // 100,000 rows span 100 seconds.
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(24);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    std::string id = "fill-" + std::to_string(i);
    std::string content = "message number " + std::to_string(i) + " with some ordinary text";
    std::string created_at = hearthkin::rfc3339_utc(start + std::chrono::milliseconds(i)).value();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, store.session_id.c_str(), -1, SQLITE_TRANSIENT);
    // Even rows are user messages and odd rows assistant ones.
    sqlite3_bind_text(insert, 3, i % 2 == 0 ? "user" : "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, created_at.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    // The reset lets the one prepared statement take the next row's bindings.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // COMMIT is tried only when every insert stepped to SQLITE_DONE; otherwise the loop has stopped
  // early and the transaction is never committed before the connection closes.
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  return ok;
}

// Average over the calls, for example 200 appends taking 40 ms give 200 us each.
double micros_per_call(Clock::duration total, int calls) {
  return std::chrono::duration<double, std::micro>(total).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <empty scratch folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path scratch = argv[1];
  constexpr int kAppends = 200;
  constexpr int kReads = 50;

  std::printf("%10s  %18s  %26s\n", "messages", "append_message", "recent_messages(limit 12)");
  // Each size gets its own folder, which is removed once its row is printed, so the sizes never
  // share a table.
  for (int rows : {100, 10'000, 100'000}) {
    const auto dir = scratch / ("rows-" + std::to_string(rows));
    auto store = hearthkin::open_store(BenchAppHandle(dir));
    if (!store) {
      std::fprintf(stderr, "%s\n", hearthkin::error_message(store.error()).c_str());
      return 1;
    }
    if (!fill(*store, rows)) {
      return 1;
    }

    // Reads first, so that the table holds exactly `rows` messages while they run.
    auto read_start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      auto messages = hearthkin::recent_messages(*store, 12);
      // Every size holds at least 100 rows, so a read that does not return exactly 12 messages
      // counts as a failure.
      if (!messages || messages->size() != 12) {
        std::fprintf(stderr, "recent_messages failed\n");
        return 1;
      }
    }
    auto read_time = Clock::now() - read_start;

    auto append_start = Clock::now();
    for (int i = 0; i < kAppends; ++i) {
      auto appended = hearthkin::append_message(*store, "user", "a new message of the turn");
      if (!appended) {
        std::fprintf(stderr, "%s\n", hearthkin::error_message(appended.error()).c_str());
        return 1;
      }
    }
    auto append_time = Clock::now() - append_start;

    std::printf("%10d  %15.1f us  %23.1f us\n", rows, micros_per_call(append_time, kAppends),
                micros_per_call(read_time, kReads));
    std::filesystem::remove_all(dir);
  }
  return 0;
}

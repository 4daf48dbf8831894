// Prints the backend's own time per chat turn (command in to answer out, less the time the
// fake endpoint spends in its handler) with a given number of messages already in the
// session, against a chat-completion endpoint on loopback that answers at once.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "config/config_defaults.h"
#include "core/async_runtime.h"
#include "core/time_text.h"
#include "net/http_client.h"
#include "store/conversation_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

class BenchAppHandle final : public hearthkin::AppHandle {
 public:
  explicit BenchAppHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  hearthkin::AppResult<std::filesystem::path> app_data_dir() const override { return dir_; }
  hearthkin::AppResult<std::filesystem::path> app_cache_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Answers every chat call at once and keeps the time it spent in its handler.
class InstantEndpoint {
 public:
  InstantEndpoint() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      const auto start = Clock::now();
      res.set_content(
          R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":)"
          R"({"role":"assistant","content":"  はい、わかったのだ。\n"},"finish_reason":"stop"}]})",
          "application/json");
      std::lock_guard<std::mutex> hold(mutex_);
      handler_time_ += Clock::now() - start;
    });
    // A reply written in two pieces would otherwise wait for the client's delayed ACK.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping before the accept loop runs would leave it running for ever.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~InstantEndpoint() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Clock::duration take_handler_time() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(handler_time_, Clock::duration::zero());
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Clock::duration handler_time_{};
};

bool exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    return false;
  }
  return true;
}

// Fills the session in one transaction, dated a day back so that every turn's rows are
// newer; going through append_message would take minutes.
bool fill(sqlite3* db, const hearthkin::ConversationStore& store, int count) {
  if (!exec(db, "DELETE FROM messages") || !exec(db, "BEGIN")) {
    return false;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, session_id, role, content, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(24);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    std::string id = "fill-" + std::to_string(i);
    std::string content = "message number " + std::to_string(i) + " with some ordinary text";
    std::string created_at = hearthkin::rfc3339_utc(start + std::chrono::milliseconds(i)).value();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, store.session_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, i % 2 == 0 ? "user" : "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, created_at.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  return ok && exec(db, "COMMIT");
}

// One turn through the command table, as the page's bridge makes it.
Clock::duration run_turn(hearthkin::CommandContext& ctx, const std::string& text, bool& ok) {
  std::promise<hearthkin::CommandAnswer> answered;
  auto answer = answered.get_future();
  hearthkin::Invoke invoke;
  invoke.command = "send_text_message";
  invoke.payload.json = hearthkin::JsonValue{{"text", text}};
  invoke.respond = [&answered](hearthkin::CommandAnswer a) { answered.set_value(std::move(a)); };
  const auto start = Clock::now();
  hearthkin::invoke_handler(std::move(invoke), ctx);
  hearthkin::CommandAnswer result = answer.get();
  const auto took = Clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "turn failed: %s\n", result.error().c_str());
    ok = false;
  }
  return took;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <empty scratch folder>\n", argv[0]);
    return 2;
  }
  constexpr int kWarmUp = 10;
  constexpr int kTurns = 200;
  const int sizes[] = {100, 100000};

  InstantEndpoint endpoint;
  BenchAppHandle app(argv[1]);
  auto store = hearthkin::open_store(app);
  auto client = hearthkin::HttpClient::create();
  if (!store || !client) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  hearthkin::PerchlingConfig config = hearthkin::default_config();
  config.provider = hearthkin::Provider::Grok;
  config.grok.base_url = endpoint.base_url();
  config.grok.api_key = "bench-key";
  hearthkin::AppState state(config, *store, std::move(client).value());
  hearthkin::AsyncRuntime runtime;
  hearthkin::CommandContext ctx;
  ctx.app = &app;
  ctx.state = &state;
  ctx.runtime = &runtime;

  sqlite3* db = nullptr;
  if (sqlite3_open(store->db_path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::printf("chat turn, backend's own time per turn (%d turns, max_recent_turns %llu)\n", kTurns,
              static_cast<unsigned long long>(config.memory.max_recent_turns));
  bool ok = true;
  for (int size : sizes) {
    if (!fill(db, *store, size)) {
      return 1;
    }
    std::vector<double> own;
    for (int i = 0; i < kWarmUp + kTurns && ok; ++i) {
      endpoint.take_handler_time();
      const auto took = run_turn(ctx, "今日はいい天気だね " + std::to_string(i), ok);
      const auto fake = endpoint.take_handler_time();
      // Keeps the session at exactly `size` messages for the next turn.
      ok = ok && exec(db, "DELETE FROM messages WHERE id NOT LIKE 'fill-%'");
      if (i >= kWarmUp) {
        own.push_back(std::chrono::duration_cast<Micros>(took - fake).count() / 1000.0);
      }
    }
    if (!ok) {
      return 1;
    }
    std::printf("%7d messages: median %.3f ms, p95 %.3f ms\n", size, percentile(own, 0.5),
                percentile(own, 0.95));
  }
  sqlite3_close(db);
  return 0;
}

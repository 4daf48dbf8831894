/*
 * Runs the proxy against fake model servers to check how upstream answers shape its replies and
 * its daily turns. RawHttpServer sends exact bytes, so tests can return interim 1xx answers, a
 * protocol switch, or bodies that are no chat completion. The proxy must read past interim
 * answers, answer 502 for the others, log why, and give the counted turn back. HoldingUpstream
 * keeps chosen calls open until released. MidnightTest pairs it with a movable clock to show that
 * a turn taken before midnight that fails after it goes back to its own day, checked in the stored
 * counters on SQLite and, when configured, PostgreSQL.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "movable_clock.h"
#include "proxy/storage/open_storage.h"
#include "proxy_process.h"
#include "raw_http_server.h"
#include "service_fixture.h"

namespace hearthkin::proxy::testing {
namespace {

using Raw = hearthkin::testing::RawHttpServer;

// A well-formed completion; the tests compare the assistant content in replies with its text.
const std::string completion =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"やあ、元気なのだ。"},"finish_reason":"stop"}]})";

// Builds a complete raw response with an exact Content-Length, so the proxy can frame it and, on a
// kept-open connection, find the next response right after it.
std::string http_answer(const std::string& status_line, const std::string& content_type,
                        const std::string& body) {
  return status_line + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A pattern that matches `text` as it is.
std::regex literally(const std::string& text) {
  // Puts a backslash before every regex metacharacter, so {"id":"c1"} becomes \{"id":"c1"\} and
  // matches only as written.
  return std::regex(std::regex_replace(text, std::regex(R"([\[\]{}()*+?.\\^$|])"), R"(\$&)"));
}

// The answers the page takes for its sign-in or daily-limit messages.
const std::regex page_patterns("\\b401\\b|Unauthorized|\\b429\\b|Daily limit exceeded|rate limit",
                               std::regex::icase);

// Sends chat calls with the account id as the Basic user name and the password register_account
// used.
class UpstreamAnswersTest : public ProxyServiceTest {
 protected:
  Answer chat(ProxyProcess& proxy, const std::string& id) {
    return post(proxy.base_url(), chat_path_, chat_body(), id, "secret password");
  }
  const std::string chat_path_ = "/v1/chat/completions";
};

TEST_F(UpstreamAnswersTest, InterimAnswersAreReadPastToTheRealOne) {
  struct Case {
    const char* name;
    std::string interim;
  };
  // Each case puts different interim answers before the real 200: a single 100, a 103 carrying a
  // header, and a run of three.
  const std::vector<Case> cases = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"103 Early Hints", "HTTP/1.1 103 Early Hints\r\nLink: </hint.css>; rel=preload\r\n\r\n"},
      {"several",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
  };
  std::mutex mutex;
  std::string interim;
  // Kept open, with one network thread, so the second call reuses the connection and
  // finds the answer after the interim ones framed right.
  Raw upstream(
      [&](const Raw::Request&) {
        // interim is read under the lock because the loop below changes it between cases while the
        // server thread is answering.
        std::lock_guard hold(mutex);
        return std::optional<std::string>(
            interim + http_answer("HTTP/1.1 200 OK", "application/json", completion));
      },
      Raw::Connections::KeepOpen);
  auto args = upstream_args(upstream.base_url() + "/v1");
  // A limit of two lets exactly the two successful calls through, so a 429 on the third shows that
  // each success kept its turn.
  args.insert(args.end(), {"--daily-limit", "2", "--threads", "1"});
  auto proxy = start(args);
  int n = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard hold(mutex);
      interim = c.interim;
    }
    std::string id =
        register_account(*proxy, "i" + std::to_string(n++) + "@example.com", "secret password");
    for (int call = 0; call < 2; ++call) {
      Answer answer = chat(*proxy, id);
      ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
      EXPECT_EQ(json::parse(answer.body)["choices"][0]["message"]["content"], "やあ、元気なのだ。")
          << c.name;
    }
    // Both answered calls kept their turns.
    EXPECT_EQ(chat(*proxy, id).status, 429) << c.name;
  }
}

TEST_F(UpstreamAnswersTest, AnswersThatAreNoChatCompletionAre502AndGiveTheTurnBack) {
  struct Case {
    const char* name;
    std::string reply;
    std::string logged;
  };
  // Each reply is one the proxy must not take as a chat completion. logged is text the proxy log
  // must contain: the full line for the first two cases, a fragment for the rest.
  const std::vector<Case> cases = {
      {"not JSON", http_answer("HTTP/1.1 200 OK", "text/html", "<html>maintenance</html>"),
       "upstream answered 200 with no chat completion: <html>maintenance</html>"},
      {"no choices", http_answer("HTTP/1.1 200 OK", "application/json", R"({"id":"c1"})"),
       R"(upstream answered 200 with no chat completion: {"id":"c1"})"},
      {"empty choices", http_answer("HTTP/1.1 200 OK", "application/json", R"({"choices":[]})"),
       "with no chat completion"},
      {"null content",
       http_answer("HTTP/1.1 200 OK", "application/json",
                   R"({"choices":[{"message":{"role":"assistant","content":null}}]})"),
       "with no chat completion"},
      {"choices of no object",
       http_answer("HTTP/1.1 200 OK", "application/json", R"({"choices":["hello"]})"),
       "with no chat completion"},
      {"a list", http_answer("HTTP/1.1 200 OK", "application/json", "[" + completion + "]"),
       "with no chat completion"},
      {"an error under 201",
       http_answer("HTTP/1.1 201 Created", "application/json", R"({"error":{"message":"no"}})"),
       "upstream answered 201 with no chat completion"},
      {"a switch of protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n" +
           http_answer("HTTP/1.1 200 OK", "application/json", completion),
       "upstream: it switched protocols (101)"},
  };
  std::mutex mutex;
  std::string reply;
  Raw upstream([&](const Raw::Request&) {
    std::lock_guard hold(mutex);
    return std::optional<std::string>(reply);
  });
  auto args = upstream_args(upstream.base_url() + "/v1");
  // With a limit of one, a turn that is not given back would turn the second call into a 429
  // instead of a 502.
  args.insert(args.end(), {"--daily-limit", "1"});
  auto proxy = start(args);
  // One account serves every case, so every case's failures must leave its single turn unused.
  std::string id = register_account(*proxy, "n@example.com", "secret password");
  for (const Case& c : cases) {
    {
      std::lock_guard hold(mutex);
      reply = c.reply;
    }
    // With a limit of one, the second call finds the turn only if the first gave it back.
    for (int call = 0; call < 2; ++call) {
      Answer answer = chat(*proxy, id);
      EXPECT_EQ(answer.status, 502) << c.name << ": " << answer.body;
      // A 502 body must not contain text the page reads as a sign-in or daily-limit problem.
      EXPECT_FALSE(std::regex_search(answer.body, page_patterns)) << answer.body;
    }
    // literally() makes the expected log text match as plain text, so its braces and dots have no
    // regex meaning.
    EXPECT_TRUE(proxy->wait_for_line(literally(c.logged))) << c.name << ": " << c.logged;
  }
  {
    std::lock_guard hold(mutex);
    reply = http_answer("HTTP/1.1 200 OK", "application/json", completion);
  }
  // After all those failures the one turn is still there: the first good call succeeds and the
  // next is refused.
  EXPECT_EQ(chat(*proxy, id).status, 200);
  EXPECT_EQ(chat(*proxy, id).status, 429);
}

// A model server that holds every call whose text says "hold" until released, then
// refuses it; it answers every other call at once.
class HoldingUpstream {
 public:
  HoldingUpstream() {
    // A pool of 32 threads means the four held calls cannot block the calls answered at once.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.Post("/v1/chat/completions",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // Any chat body containing "hold" is kept open until release, then refused with
                   // 500.
                   if (req.body.find("hold") != std::string::npos)
                     return refuse_when_released(res);
                   res.set_content(completion, "application/json");
                 });
    server_.Post("/v1/audio/transcriptions",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   // For transcriptions the decision rests on the uploaded file's content, not on
                   // the request body as a whole.
                   if (req.has_file("file") && req.get_file_value("file").content == "hold")
                     return refuse_when_released(res);
                   res.set_content("こんにちは", "text/plain; charset=utf-8");
                 });
    // Binds a free loopback port, then listens on a separate thread; the loop below waits until
    // the server runs so no request arrives too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~HoldingUpstream() {
    // release() comes first so held handlers return, which lets stop() and join() finish.
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool wait_until_holding(int calls) {
    std::unique_lock hold(mutex_);
    // Waits up to 60 seconds until at least calls requests are held; returns false on timeout.
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return held_ >= calls; });
  }
  void release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // The call is counted and waiters are notified before it blocks, so wait_until_holding sees it.
  // released_ never goes back to false, so any held call after release returns at once.
  void refuse_when_released(httplib::Response& res) {
    std::unique_lock hold(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_; });
    res.status = 500;
    res.set_content("overloaded", "text/plain");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// A multipart body with one part named "file" whose content is the given text, delimited by the
// boundary "bnd" that the caller's Content-Type names.
std::string form_with(const std::string& file) {
  return "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.webm\"\r\n"
         "Content-Type: audio/webm\r\n\r\n" +
         file + "\r\n--bnd--\r\n";
}

class MidnightTest : public UpstreamAnswersTest {
 protected:
  void run(std::vector<std::string> database_args, const std::string& database_url) {
    // The same limit applies to chat and to transcription, so both kinds are checked against one
    // expected count.
    constexpr int limit = 5;
    HoldingUpstream upstream;
    auto args = upstream_args(upstream.base_url());
    // The listen arguments are added here because the ProxyProcess is built directly rather than
    // through start().
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    // Two transcriptions are held while others go on: the account may have more at once.
    args.insert(args.end(), {"--daily-limit", std::to_string(limit), "--daily-transcription-limit",
                             std::to_string(limit), "--uploads-per-account", "8"});
    args.insert(args.end(), database_args.begin(), database_args.end());
    // The proxy runs the MovableClock build with the clock's environment entry, so clock.set moves
    // the time the proxy sees.
    MovableClock clock(home_ / "clock-shift");
    ProxyProcess proxy(args, home_, {clock.environment()});
    proxy.use_binary(MovableClock::binary());
    ASSERT_TRUE(proxy.start());
    std::string id = register_account(proxy, "m" + std::to_string(::getpid()) + "@example.com",
                                      "secret password");

    struct Kind {
      const char* counter;
      std::function<Answer(const std::string& text)> call;
    };
    // counter is the prefix of the storage key checked at the end, in the form counter:accountId.
    const std::vector<Kind> kinds = {
        {"chat",
         [&](const std::string& text) {
           return post(proxy.base_url(), "/v1/chat/completions",
                       json{{"messages", {{{"role", "user"}, {"content", text}}}}}.dump(), id,
                       "secret password");
         }},
        {"transcription",
         [&](const std::string& text) {
           return post(proxy.base_url(), "/v1/audio/transcriptions", form_with(text), id,
                       "secret password", "multipart/form-data; boundary=bnd");
         }},
    };

    // Late on the 17th, two calls of each kind are counted and held upstream.
    clock.set(utc_seconds(2030, 6, 17, 23, 55));
    // launch::async runs each held call on its own thread, since each call blocks until release.
    std::vector<std::future<Answer>> held;
    for (const Kind& kind : kinds) {
      for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, kind.call, "hold"));
    }
    // Four calls, two chats and two transcriptions, are held at once and counted on the earlier
    // day.
    ASSERT_TRUE(upstream.wait_until_holding(4));

    // They fail after midnight, when the 18th has begun counting.
    clock.set(utc_seconds(2030, 6, 18, 0, 5));
    // Three successes of each kind on the new day while the four held calls are still open.
    for (const Kind& kind : kinds) {
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kind.call("WEBM").status, 200) << kind.counter;
    }
    // After release the upstream answers 500, which the held calls expect to see as 502.
    upstream.release();
    for (auto& call : held)
      EXPECT_EQ(call.get().status, 502);

    // Their turns went back to the 17th: the 18th allows exactly the limit.
    for (const Kind& kind : kinds) {
      int allowed = 3;
      // Counting starts from the three calls already made, and limit + 4 stops the loop if no call
      // is refused. With limit 5, calls four and five succeed and the sixth is refused, so allowed
      // ends at 5. Had the two refunds per kind been taken off the new day instead, two more calls
      // would pass and allowed would reach 7.
      while (allowed <= limit + 4 && kind.call("WEBM").status == 200)
        ++allowed;
      EXPECT_EQ(allowed, limit) << kind.counter;
    }
    // The proxy is stopped, with a zero exit status expected, before its storage is opened here.
    EXPECT_EQ(proxy.stop(), 0);

    auto storage = open_storage(database_url);
    ASSERT_TRUE(storage.ok()) << storage.error().message;
    for (const Kind& kind : kinds) {
      std::string key = std::string(kind.counter) + ":" + id;
      // The earlier day is back to 0 once both held turns were returned, and the new day holds
      // exactly limit.
      EXPECT_EQ((*storage)->counter_value(key, "2030-06-17").value(), 0) << kind.counter;
      EXPECT_EQ((*storage)->counter_value(key, "2030-06-18").value(), limit) << kind.counter;
    }
  }
};

TEST_F(MidnightTest, ATurnFailingAfterMidnightGoesBackToItsDayOnSqlite) {
  // With no --database argument, the proxy is expected to keep its SQLite file at this path under
  // the home folder.
  run({}, "sqlite://" + (home_ / "com.orrindale-v.hearthkin-proxy" / "proxy.db").string());
}

TEST_F(MidnightTest, ATurnFailingAfterMidnightGoesBackToItsDayOnPostgres) {
  const char* url = std::getenv("HEARTHKIN_TEST_POSTGRES_URL");
  // Skipped when the environment names no PostgreSQL URL; otherwise the database is reset first so
  // the counters start from zero.
  if (url == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(reset_postgres(url));
  run({"--database", url}, url);
}

}  // namespace
}  // namespace hearthkin::proxy::testing

// The work one request can make the service do, against the real program as a process:
// chat bodies and upstream answers of many small members, which once cost the square of
// their size on the network thread, beside a victim's chat on that same thread. Distinct
// loopback addresses (127.0.x.y) stand for distinct clients.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fake_upstream.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using testing::basic;
using testing::chat_body;
using testing::connect_from;
using testing::Engine;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::raw_post;
using testing::RawAnswer;
using testing::read_answer;
using testing::send_all;
using Clock = std::chrono::steady_clock;

const std::string chat_path = "/v1/chat/completions";
constexpr int attackers = 8;

double ms_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `"k0":0,"k1":0,...` up to about `bytes`, the members of one object; the names start
// again at k0 after `per_object` of them, where `between` closes one object and opens
// the next.
std::string members(std::size_t bytes, std::size_t per_object = 0,
                    const std::string& between = "") {
  std::string out;
  out.reserve(bytes + 64);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    std::size_t name = per_object == 0 ? i : i % per_object;
    if (i > 0)
      out += per_object != 0 && name == 0 ? between : ",";
    out += "\"k" + std::to_string(name) + "\":0";
  }
  return out;
}

// A completion of the upstream's, its content `content`, with `extra` (members) beside
// its choices.
std::string completion(const std::string& content, const std::string& extra = "") {
  return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":)"
         R"("assistant","content":")" +
         content + R"("},"finish_reason":"stop"}])" + (extra.empty() ? "" : "," + extra) + "}";
}

// On both storage engines: a larger body's turn is counted on the worker that read it.
class WorkPerRequestTest : public testing::ProxyServiceTest,
                           public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    ProxyServiceTest::SetUp();
    if (GetParam() == Engine::Postgres && testing::postgres_url() == nullptr)
      GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  }
  void TearDown() override {
    proxy_.reset();
    ProxyServiceTest::TearDown();
  }

  // The service on one network thread, so that whatever holds it holds everyone; each time
  // afresh, with data of its own.
  void start_service(FakeUpstream& upstream) {
    proxy_.reset();
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    auto args = upstream_args(upstream.base_url());
    args.insert(args.end(), {"--threads", "1", "--daily-limit", "1000000"});
    if (GetParam() == Engine::Postgres) {
      ASSERT_TRUE(testing::reset_postgres(testing::postgres_url()));
      args.insert(args.end(), {"--database", testing::postgres_url()});
    }
    proxy_ = start(args);
    attacker_ = basic(register_account(*proxy_, "attacker@example.com", "secret password"),
                      "secret password");
    victim_ = basic(register_account(*proxy_, "victim@example.com", "secret password"),
                    "secret password");
  }

  // One chat of the account's with `body`, from `source`: its answer and milliseconds.
  std::pair<RawAnswer, double> timed_chat(const std::string& source,
                                          const std::string& authorization, const std::string& body,
                                          std::chrono::milliseconds limit) {
    auto begun = Clock::now();
    RawAnswer answer = testing::exchange_from(
        source, proxy_->port(),
        raw_post(chat_path, {"Authorization: " + authorization, "Content-Type: application/json"},
                 body),
        limit);
    return {answer, ms_since(begun)};
  }

  // The median of the victim's chat, `count` of them one after another, `pause` apart.
  double victim_median(int count, std::chrono::milliseconds limit,
                       std::chrono::microseconds pause = {}) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
      auto [answer, ms] = timed_chat("127.0.31.1", victim_, chat_body(), limit);
      EXPECT_EQ(answer.status, 200) << "the victim's chat, after " << ms << " ms";
      took.push_back(answer.status == 200 ? ms : 1e9);
      std::this_thread::sleep_for(pause);
    }
    return median(took);
  }

  // What the victim's chat takes while `attackers` connections of the attacker's send
  // `body` again and again, each to be answered `status` with `answered` in it; measured
  // against the victim's quiet median and the time of one request of the same size whose
  // reading costs only its size (`plain_body`, answered `plain_status`), all in this run.
  void expect_victim_unhurt(const std::string& body, int status, const std::string& answered,
                            const std::string& plain_body, int plain_status) {
    const auto quiet_limit = std::chrono::seconds(60);
    ASSERT_EQ(timed_chat("127.0.31.1", victim_, chat_body(), quiet_limit).first.status, 200);
    const double quiet = victim_median(7, quiet_limit);
    std::vector<double> plain_times;
    for (int i = 0; i < 3; ++i) {
      auto [answer, ms] = timed_chat("127.0.32.1", attacker_, plain_body, quiet_limit);
      ASSERT_EQ(answer.status, plain_status) << answer.body.substr(0, 200);
      plain_times.push_back(ms);
    }
    const double plain = median(plain_times);
    // The victim may wait for every attacking request to be read, and a little more.
    const double budget = 4 * quiet + attackers * plain;
    const auto limit = std::chrono::milliseconds(static_cast<long>(20 * budget) + 1);

    std::vector<int> fds;
    for (int a = 0; a < attackers; ++a) {
      int fd = connect_from("127.0.30." + std::to_string(a + 1), proxy_->port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    const std::string request = raw_post(
        chat_path, {"Authorization: " + attacker_, "Content-Type: application/json"}, body);
    std::atomic<bool> stop{false};
    std::atomic<int> answered_once{0};
    // Each attacker's answers, up to the first that is not what it should be.
    std::vector<std::vector<RawAnswer>> answers(fds.size());
    std::vector<std::thread> threads;
    for (std::size_t a = 0; a < fds.size(); ++a) {
      threads.emplace_back([&, a]() {
        while (!stop && send_all(fds[a], request)) {
          RawAnswer answer = read_answer(fds[a], limit);
          if (stop)
            return;
          bool expected =
              answer.status == status && answer.body.find(answered) != std::string::npos;
          answers[a].push_back(std::move(answer));
          if (answers[a].size() == 1)
            ++answered_once;
          if (!expected)
            return;
        }
      });
    }
    // Timed once the attack is in full swing, over several of its rounds.
    auto waiting_until = Clock::now() + limit;
    while (answered_once < attackers && Clock::now() < waiting_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double attacked =
        victim_median(5, limit, std::chrono::microseconds(static_cast<long>(1000 * plain)));
    stop = true;
    for (int fd : fds)
      ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads)
      t.join();
    for (int fd : fds)
      ::close(fd);
    EXPECT_LT(attacked, budget) << "the victim's chat took a median of " << attacked
                                << " ms under attack, " << quiet << " ms quiet; one plain body "
                                << plain << " ms";
    EXPECT_EQ(answered_once, attackers)
        << "attackers without an answer in " << limit.count() << " ms";
    for (const auto& of_one : answers) {
      for (const RawAnswer& answer : of_one) {
        EXPECT_EQ(answer.status, status);
        EXPECT_NE(answer.body.find(answered), std::string::npos) << answer.body.substr(0, 200);
      }
    }
  }

  std::unique_ptr<ProxyProcess> proxy_;
  std::string attacker_;
  std::string victim_;
};

TEST_P(WorkPerRequestTest, ChatBodiesOfManyMembersHoldUpNoOtherChat) {
  FakeUpstream upstream;
  const std::size_t size = 1024 * 1024 - 100;  // within the default limit of 1 MiB
  // Its reading costs only its size: one long string.
  const std::string plain = R"({"messages":")" + std::string(size, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {"one object of 100,000 members", "{" + members(size) + "}",
       "validation_error: an object in the body has more than 256 members"},
      {"objects of 256 members each", R"({"messages":[{)" + members(size, 256, "},{") + "}]}",
       "validation_error: messages[0].role must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own each, so that no case finds another's work still under way.
    start_service(upstream);
    expect_victim_unhurt(c.body, 400, c.answered, plain, 400);
  }
  // None of them went upstream.
  for (const auto& call : upstream.calls())
    EXPECT_EQ(call.body.find("\"k1\""), std::string::npos);
}

TEST_P(WorkPerRequestTest, UpstreamAnswersOfManyMembersHoldUpNoOtherChat) {
  FakeUpstream upstream;
  start_service(upstream);
  const std::size_t size = 2400 * 1000;
  const std::string many = completion("many", members(size));
  const std::string plain = completion(std::string(size, 'x'));
  upstream.set_reply_when("answer with many members", many);
  upstream.set_reply_when("answer with one long string", plain);
  auto asking = [](const std::string& text) {
    return R"({"messages":[{"role":"user","content":")" + text + R"("}]})";
  };
  // Each passed on as it came, byte for byte.
  expect_victim_unhurt(asking("answer with many members"), 200, many,
                       asking("answer with one long string"), 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkPerRequestTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::engine_name);

}  // namespace
}  // namespace hearthkin::proxy

// Signals and the drain, against the running program: a reload signal changes nothing, a
// drain answers what arrives on connections kept alive and waits out their keep-alive
// time, and a drain that runs out of time says what it cut in its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

// A log line's message, without the time it starts with.
std::string message_of(const std::string& line) {
  auto at = line.find(" hearthkin-proxy: ");
  return at == std::string::npos ? line : line.substr(at + 1);
}

using testing::Answer;
using testing::chat_body;
using testing::closed_by_service;
using testing::connect_from;
using testing::FakeUpstream;
using testing::post;
using testing::ProxyServiceTest;
using testing::raw_post;
using testing::RawAnswer;
using testing::read_answer;
using testing::send_all;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A request answered at once, without hashing or storage.
const std::string quick_request = raw_post("/auth/validate", {}, "");

bool says_close(const RawAnswer& answer) {
  return std::regex_search(answer.head, std::regex("\r\nConnection: close", std::regex::icase));
}

class DrainTest : public ProxyServiceTest {
 protected:
  // Waits, within `limit`, until the fake model server holds a call.
  static bool call_held(FakeUpstream& upstream, milliseconds limit = milliseconds(30000)) {
    auto deadline = Clock::now() + limit;
    while (upstream.in_flight() == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(10));
    return upstream.in_flight() > 0;
  }

  // How long this machine takes, at worst, to answer a quick request on a kept-alive
  // connection, measured on a service of its own.
  milliseconds slowest_exchange() {
    auto proxy = start({});
    int fd = connect_from("127.0.7.1", proxy->port());
    milliseconds slowest{1};
    for (int i = 0; i < 5 && fd >= 0; ++i) {
      auto sent = Clock::now();
      send_all(fd, quick_request);
      EXPECT_EQ(read_answer(fd).status, 200);
      slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - sent));
    }
    ::close(fd);
    EXPECT_EQ(proxy->stop(), 0);
    return slowest;
  }
};

TEST_F(DrainTest, SighupIsLoggedAndTheServiceKeepsAnsweringWithARequestInFlight) {
  FakeUpstream upstream;
  upstream.hold();
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "hup@example.com", "secret password");
  auto in_flight = std::async(std::launch::async, [&] {
    return post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  });
  ASSERT_TRUE(call_held(upstream));

  proxy->signal(SIGHUP);
  EXPECT_TRUE(proxy->wait_for_line(std::regex("SIGHUP: nothing to reload.*still running")))
      << "no line for SIGHUP";
  // Both the call under way and a new one are answered.
  RawAnswer after = testing::exchange_from("127.0.7.2", proxy->port(), quick_request);
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(says_close(after)) << "the service is draining";
  upstream.release();
  Answer answer = in_flight.get();
  EXPECT_EQ(answer.status, 200) << answer.body;

  EXPECT_EQ(proxy->stop(), 0);
  ASSERT_FALSE(proxy->lines().empty());
  EXPECT_EQ(message_of(proxy->lines().back()), "hearthkin-proxy: stopped");
}

// A front reuses a kept-alive connection until its own keep-alive time has passed, and
// does not send a POST again that met a closed connection.
TEST_F(DrainTest, ARequestOnAKeptAliveConnectionDuringTheDrainIsAnsweredWithClose) {
  auto proxy = start({});
  int fd = connect_from("127.0.7.3", proxy->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, quick_request));
  RawAnswer before = read_answer(fd);
  ASSERT_EQ(before.status, 200);
  ASSERT_FALSE(says_close(before));

  proxy->signal(SIGTERM);
  ASSERT_TRUE(proxy->wait_for_line(std::regex("draining 1 connection")));
  ASSERT_TRUE(send_all(fd, quick_request)) << "the kept-alive connection was closed";
  RawAnswer during = read_answer(fd);
  EXPECT_EQ(during.status, 200) << "the request sent during the drain was dropped";
  EXPECT_TRUE(says_close(during)) << during.head;
  EXPECT_TRUE(closed_by_service(fd, milliseconds(30000)));
  ::close(fd);
  EXPECT_EQ(proxy->wait_exit(), 0);
  ASSERT_FALSE(proxy->lines().empty());
  EXPECT_EQ(message_of(proxy->lines().back()), "hearthkin-proxy: stopped");
}

// The front's keep-alive time is below ours (the README's nginx block): a connection left
// idle stays open through the drain for the front's time, and ends when the front closes
// it, at our keep-alive time, or when the drain's own time runs out, whichever is first;
// none of these cuts a request.
TEST_F(DrainTest, AnIdleKeptAliveConnectionStaysOpenUntilTheFrontsKeepAliveTimeHasPassed) {
  // Our keep-alive time leaves the front's half of it, and the rest to spare for a slow
  // machine's lag between our answer and the client reading it.
  auto lag = slowest_exchange();
  auto ours = std::chrono::seconds(
      std::max<long>(4, std::chrono::ceil<std::chrono::seconds>(lag * 40).count()));
  // Past the front's time and short of ours.
  auto drain_first = ours * 3 / 4;
  auto fronts = std::chrono::duration_cast<milliseconds>(ours) / 2;
  struct Case {
    std::string name;
    bool front_closes;
    std::chrono::seconds drain_timeout;  // 0: past our keep-alive time
  };
  const std::vector<Case> cases = {
      {"the front closes at its time", true, std::chrono::seconds(0)},
      {"the client stays: our keep-alive time ends it", false, std::chrono::seconds(0)},
      {"the drain's time runs out first", false, drain_first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drain_timeout = c.drain_timeout.count() > 0 ? c.drain_timeout : ours * 4;
    auto proxy = start({"--keep-alive-timeout", std::to_string(ours.count()), "--drain-timeout",
                        std::to_string(drain_timeout.count())});
    int fd = connect_from("127.0.7.4", proxy->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, quick_request));
    ASSERT_EQ(read_answer(fd).status, 200);
    auto idle_from = Clock::now();
    proxy->signal(SIGTERM);
    ASSERT_TRUE(proxy->wait_for_line(std::regex("draining 1 connection")));
    auto front_gives_up = idle_from + fronts;
    EXPECT_FALSE(closed_by_service(
        fd, std::chrono::duration_cast<milliseconds>(front_gives_up - Clock::now())))
        << "closed before the front's keep-alive time";
    if (c.front_closes) {
      ::close(fd);
    } else {
      EXPECT_TRUE(closed_by_service(fd, std::chrono::duration_cast<milliseconds>(ours * 2)))
          << "never closed";
      ::close(fd);
    }
    auto closed = Clock::now();
    EXPECT_EQ(proxy->wait_exit(), 0);
    // Ended by the connection's close, not at a later time-out.
    EXPECT_LT(Clock::now() - closed, fronts);
    auto lines = proxy->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(message_of(lines.back()), "hearthkin-proxy: stopped");
    bool timed_out = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return message_of(line) == "hearthkin-proxy: drain time-out; closing 1 idle connection(s)";
    });
    EXPECT_EQ(timed_out, c.drain_timeout.count() > 0);
  }
}

// Out of time with a call still under way, the drain cuts it and says so; a drain that
// finished everything in time ends as it always has.
TEST_F(DrainTest, ADrainThatCutsARequestSaysSoLastAndExitsNonZero) {
  struct Case {
    std::string name;
    bool upstream_answers;
    std::string drain_timeout;
    int status;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"cut", false, "1", 1, "hearthkin-proxy: drain time-out; stopping with 1 request(s) cut"},
      {"in time", true, "30", 0, "hearthkin-proxy: stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream;
    upstream.hold();
    auto args = upstream_args(upstream.base_url());
    args.insert(args.end(), {"--drain-timeout", c.drain_timeout});
    auto proxy = start(args);
    std::string id = register_account(*proxy, "cut-" + std::to_string(c.status) + "@example.com",
                                      "secret password");
    auto in_flight = std::async(std::launch::async, [&] {
      return post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
    });
    ASSERT_TRUE(call_held(upstream));
    proxy->signal(SIGTERM);
    ASSERT_TRUE(proxy->wait_for_line(std::regex("draining")));
    if (c.upstream_answers)
      upstream.release();
    EXPECT_EQ(proxy->wait_exit(), c.status);
    EXPECT_EQ(in_flight.get().status, c.upstream_answers ? 200 : 0);
    auto lines = proxy->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(message_of(lines.back()), c.last_line);
  }
}

}  // namespace
}  // namespace hearthkin::proxy

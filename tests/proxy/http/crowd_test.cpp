// Many clients together against the real program as a process: who gets a connection slot
// when they are all taken, how long an idle one keeps it, and how many requests one client
// behind a reverse proxy may hold. Distinct loopback addresses stand for distinct clients.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "fake_upstream.h"
#include "proxy/core/address_block.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using testing::chat_body;
using testing::closed_by_service;
using testing::connect_from;
using testing::exchange_from;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::raw_post;
using testing::RawAnswer;
using testing::read_answer;
using testing::send_all;
using Clock = std::chrono::steady_clock;

// The summary lines of refused connections seen so far: {all slots taken, past the
// per-client cap, idle closed}, one entry a line.
struct Summary {
  long full = 0;
  long client_cap = 0;
  long reclaimed = 0;
};
std::vector<Summary> summaries(ProxyProcess& proxy) {
  static const std::regex line(
      "connections in the last 10s: ([0-9]+) refused with all [0-9]+ slots taken and none idle, "
      "([0-9]+) refused past [0-9]+ from one client.*, ([0-9]+) idle closed to make room$");
  std::vector<Summary> found;
  for (const std::string& text : proxy.lines()) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      found.push_back({std::stol(m[1]), std::stol(m[2]), std::stol(m[3])});
  }
  return found;
}

TEST(ClientKeyTest, CountsAnIpv6ClientPerSlash64AndIpv4PerAddress) {
  // Each pair: two addresses, and whether they are counted as one client.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8::1", "2001:db9::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::1", "::2", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(client_key(c.a) == client_key(c.b), c.same) << c.a << " and " << c.b;
  EXPECT_EQ(client_key("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(client_key("not an address"), "not an address");
}

class CrowdTest : public testing::ProxyServiceTest {};

TEST_F(CrowdTest, IdleConnectionsMakeRoomForANewcomerOldestFirst) {
  // Kept alive long enough that only the newcomer closes any of them.
  auto proxy = start({"--max-connections", "64", "--max-connections-per-client", "8",
                      "--keep-alive-timeout", "300"});
  // Eight addresses take every slot, each connection kept alive after one cheap call; the
  // first two addresses' are the oldest.
  std::vector<int> held;
  for (int a = 1; a <= 8; ++a) {
    for (int j = 0; j < 8; ++j) {
      int fd = connect_from("127.0.10." + std::to_string(a), proxy->port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, raw_post("/auth/request", {}, "{}")));
      ASSERT_EQ(read_answer(fd).status, 400);
      held.push_back(fd);
    }
    if (a == 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // A newcomer from elsewhere is answered, not reset.
  RawAnswer answer =
      exchange_from("127.0.10.200", proxy->port(), raw_post("/auth/validate", {}, ""));
  EXPECT_EQ(answer.status, 200) << "the newcomer got no answer";
  EXPECT_TRUE(proxy->wait_for_line(std::regex("[1-9][0-9]* idle closed to make room$")));
  // Only the oldest made room; the rest stay open.
  int closed_old = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    bool closed = closed_by_service(held[i], std::chrono::milliseconds(i < 16 ? 2000 : 0));
    if (i < 16)
      closed_old += closed ? 1 : 0;
    else
      EXPECT_FALSE(closed) << "connection " << i << " closed although older ones were idle";
  }
  EXPECT_GE(closed_old, 1);
  for (int fd : held)
    ::close(fd);
}

TEST_F(CrowdTest, RefusalsWhenNothingIsIdleAreSummedUpOncePerTenSeconds) {
  auto proxy = start(
      {"--max-connections", "16", "--max-connections-per-client", "4", "--idle-timeout", "300"});
  // Sixteen requests under way, none of them idle: each is to send its body, and its 100
  // Continue tells that the service has its header.
  std::vector<int> held;
  const std::string waiting_body =
      "POST /auth/request HTTP/1.1\r\nHost: proxy\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  for (int a = 1; a <= 4; ++a) {
    for (int j = 0; j < 4; ++j) {
      int fd = connect_from("127.0.11." + std::to_string(a), proxy->port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, waiting_body));
      ASSERT_EQ(read_answer(fd).status, 100);
      held.push_back(fd);
    }
  }
  auto refuse_newcomers = [&](int count) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_from("127.0.12." + std::to_string(1 + i), proxy->port());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(closed_by_service(fd, std::chrono::seconds(20)));
      ::close(fd);
    }
    int fd = connect_from("127.0.11.1", proxy->port());  // a fifth from one address
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_service(fd, std::chrono::seconds(20)));
    ::close(fd);
  };
  refuse_newcomers(5);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (summaries(*proxy).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(summaries(*proxy).size(), 1u) << "no summary line of the refusals";
  // More refusals at once wait for the next line, ten seconds after the first.
  auto first_seen = Clock::now();
  refuse_newcomers(3);
  while (Clock::now() < first_seen + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(summaries(*proxy).size(), 1u) << "a second summary line within 10 s";
  Summary total;
  deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    total = {};
    for (const Summary& s : summaries(*proxy)) {
      total.full += s.full;
      total.client_cap += s.client_cap;
      total.reclaimed += s.reclaimed;
    }
    if (total.full >= 8 && total.client_cap >= 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(total.full, 8);
  EXPECT_EQ(total.client_cap, 2);
  EXPECT_EQ(total.reclaimed, 0);
  // Requests under way were never closed to make room.
  for (int fd : held) {
    EXPECT_FALSE(closed_by_service(fd, std::chrono::milliseconds(0)));
    ::close(fd);
  }
}

TEST_F(CrowdTest, KeptAliveConnectionsCloseAtTheirOwnTimeOutAndNothingElseDoes) {
  auto proxy =
      start({"--keep-alive-timeout", "2", "--header-timeout", "20", "--idle-timeout", "60"});
  const int port = proxy->port();
  // Idle after an answer: closed at the keep-alive time-out, long before the idle one.
  int kept = connect_from("127.0.13.1", port);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(send_all(kept, raw_post("/auth/request", {}, "{}")));
  ASSERT_EQ(read_answer(kept).status, 400);
  EXPECT_TRUE(closed_by_service(kept, std::chrono::seconds(30)));
  ::close(kept);

  // A new connection waits for its first request the header time-out, and a body under way
  // gets the idle one: neither is cut at the keep-alive time-out.
  int fresh = connect_from("127.0.13.2", port);
  int body = connect_from("127.0.13.3", port);
  ASSERT_GE(fresh, 0);
  ASSERT_GE(body, 0);
  std::string whole = raw_post("/auth/request", {"Content-Type: application/json"}, "{}");
  ASSERT_TRUE(send_all(body, whole.substr(0, whole.size() - 1)));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(send_all(fresh, whole));
  ASSERT_TRUE(send_all(body, whole.substr(whole.size() - 1)));
  EXPECT_EQ(read_answer(fresh).status, 400);
  EXPECT_EQ(read_answer(body).status, 400);
  ::close(fresh);
  ::close(body);
}

TEST_F(CrowdTest, AForwardedClientHoldsNoMoreRequestsAtOnceThanTheCap) {
  FakeUpstream upstream;
  upstream.set_delay(std::chrono::milliseconds(10000));
  auto args = upstream_args(upstream.base_url());
  args.insert(args.end(), {"--trusted-proxy", "127.0.0.1", "--max-connections-per-client", "4"});
  auto proxy = start(args);
  std::string id = register_account(*proxy, "crowd@example.com", "secret password");
  auto chat_from = [&](const std::string& client) {
    return raw_post(
        "/v1/chat/completions",
        {"Authorization: Basic " + base64_encode(std::string_view(id + ":secret password")),
         "Content-Type: application/json", "X-Forwarded-For: " + client},
        chat_body());
  };
  // Four slow chats of one client behind the reverse proxy, each on a connection of its own.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_from("127.0.0.1", proxy->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, chat_from("2001:db8:1:2::7")));
    slow.push_back(fd);
  }
  for (int i = 0; i < 600 && upstream.in_flight() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(upstream.in_flight(), 4);
  // Past the cap the same client is refused at once: another address of its /64 too, and
  // the client named behind one more proxy.
  for (const char* client :
       {"2001:db8:1:2::7", "2001:db8:1:2:ffff::1", "198.51.100.1, 2001:db8:1:2::7"}) {
    RawAnswer refused = exchange_from("127.0.0.1", proxy->port(), chat_from(client));
    EXPECT_EQ(refused.status, 429) << client;
    EXPECT_NE(refused.body.find("rate limit"), std::string::npos) << refused.body;
  }
  // Other clients behind the same proxy are served meanwhile.
  upstream.set_delay(std::chrono::milliseconds(0));
  for (const char* client : {"2001:db8:1:3::7", "203.0.113.8"})
    EXPECT_EQ(exchange_from("127.0.0.1", proxy->port(), chat_from(client)).status, 200) << client;
  for (int fd : slow) {
    EXPECT_EQ(read_answer(fd).status, 200);
    ::close(fd);
  }
  // Once its calls are answered, the client is served again.
  EXPECT_EQ(exchange_from("127.0.0.1", proxy->port(), chat_from("2001:db8:1:2::7")).status, 200);
  EXPECT_EQ(upstream.calls().size(), 7u);
}

}  // namespace
}  // namespace hearthkin::proxy

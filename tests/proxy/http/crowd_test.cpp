// Many clients together against the real program as a process: who gets a connection slot
// when they are all taken, how long an idle one keeps it, and how many requests one client
// behind a reverse proxy may hold. Distinct loopback addresses stand for distinct clients.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

// A connection that has waited longer than the service's least idle time (a second) may
// be closed for a newcomer; one younger may not.
constexpr auto past_least_idle = std::chrono::milliseconds(2000);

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
  // first two addresses' are the oldest, and idle long enough to be closed.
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
      std::this_thread::sleep_for(past_least_idle);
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

const std::string validate_request =
    "POST /auth/validate HTTP/1.1\r\nHost: proxy\r\nContent-Length: 0\r\n\r\n";

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One request over TLS on a connection of its own from `source`: the answer's status, 0
// when there is none (refused, or nothing within `limit`).
int tls_exchange(const std::string& source, int port, std::chrono::milliseconds limit) {
  // OpenSSL writes with write(): a refused connection must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int fd = connect_from(source, port);
  if (fd < 0)
    return 0;
  timeval wait{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int status = 0;
  if (SSL_connect(ssl) == 1) {
    std::string request =
        "POST /auth/validate HTTP/1.1\r\nHost: proxy\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[64] = {};
    int n = SSL_read(ssl, buffer, sizeof buffer - 1);
    std::cmatch m;
    if (n > 0 && std::regex_search(buffer, m, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
      status = std::stoi(m[1]);
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return status;
}

TEST_F(CrowdTest, ConnectionsWaitingPastASecondMakeRoomOneForEachNewcomer) {
  auto cert = home_ / "cert.pem";
  auto key = home_ / "key.pem";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // What the connections holding every slot sent: nothing, or the first byte of a request
  // or of a TLS hello.
  struct Case {
    const char* name;
    bool tls;
    const char* sent;
  };
  const Case cases[] = {
      {"nothing, plain port", false, ""},
      {"one byte of a header, plain port", false, "P"},
      {"nothing, TLS port", true, ""},
      {"one byte of a hello, TLS port", true, "\x16"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--max-connections", "8", "--header-timeout", "60"};
    if (c.tls)
      args.insert(args.end(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
    auto proxy = start(args);
    const int port = proxy->port();
    const std::string net = "127.0.2" + std::to_string(run++) + ".";
    auto call = [&](const std::string& source) {
      auto begun = Clock::now();
      int status = c.tls ? tls_exchange(source, port, std::chrono::seconds(30))
                         : exchange_from(source, port,
                                         "POST /auth/validate HTTP/1.1\r\nHost: proxy\r\n"
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n")
                               .status;
      return std::pair{status, ms_since(begun)};
    };
    long long quiet_ms = 0;
    for (int i = 0; i < 3; ++i) {
      auto [status, ms] = call(net + "200");
      ASSERT_EQ(status, 200);
      quiet_ms = std::max(quiet_ms, ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<int> holders;
    for (int i = 1; i <= 8; ++i) {
      int fd = connect_from(net + std::to_string(i), port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, c.sent));
      holders.push_back(fd);
      if (i == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the oldest
    }
    // Just connected, they keep their slots: a newcomer is refused.
    EXPECT_EQ(call(net + "201").first, 0) << "a connection just made was closed for a newcomer";
    for (int fd : holders)
      EXPECT_FALSE(closed_by_service(fd, std::chrono::milliseconds(0)));

    // Past the least idle time, a newcomer is served, about as soon as when all was quiet,
    // and only the oldest of them closes for it.
    std::this_thread::sleep_for(past_least_idle);
    auto [status, ms] = call(net + "202");
    EXPECT_EQ(status, 200) << "the newcomer got no answer";
    EXPECT_LE(ms, 20 * std::max<long long>(quiet_ms, 5)) << "quiet " << quiet_ms << " ms";
    EXPECT_TRUE(closed_by_service(holders[0], std::chrono::seconds(5)));
    for (std::size_t i = 1; i < holders.size(); ++i)
      EXPECT_FALSE(closed_by_service(holders[i], std::chrono::milliseconds(0)))
          << "connection " << i << " closed as well";
    for (int fd : holders)
      ::close(fd);
  }
}

TEST_F(CrowdTest, ConnectionsDribblingTheirHeadersDoNotShutOutNewcomers) {
  auto proxy = start(
      {"--max-connections", "64", "--max-connections-per-client", "16", "--header-timeout", "30"});
  const int port = proxy->port();
  // Twenty newcomers one after another, each a call on a connection of its own.
  struct Served {
    int count = 0;
    long long longest_ms = 0;
  };
  auto newcomers = [&](const std::string& net) {
    Served served;
    for (int i = 1; i <= 20; ++i) {
      auto begun = Clock::now();
      if (exchange_from(net + std::to_string(i), port, validate_request).status == 200) {
        ++served.count;
        served.longest_ms = std::max(served.longest_ms, ms_since(begun));
      }
    }
    return served;
  };
  Served quiet = newcomers("127.0.30.");
  ASSERT_EQ(quiet.count, 20);

  // Four addresses hold every slot with connections that each sent one byte of a header,
  // and connect again as soon as one is closed, refused or not.
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::vector<std::thread> attackers;
  for (int a = 1; a <= 4; ++a) {
    attackers.emplace_back([&, a] {
      const std::string source = "127.0.31." + std::to_string(a);
      std::vector<int> fds(16, -1);
      auto open_one = [&](int& fd) {
        fd = connect_from(source, port);
        if (fd >= 0)
          send_all(fd, "P");
      };
      for (int& fd : fds)
        open_one(fd);
      while (!stop) {
        std::vector<pollfd> polls;
        for (int fd : fds)
          polls.push_back({fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), 100);
        for (std::size_t i = 0; i < fds.size(); ++i) {
          char buffer[256];
          if (fds[i] >= 0 && polls[i].revents == 0)
            continue;
          if (fds[i] >= 0 && ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            continue;
          if (fds[i] >= 0)
            ::close(fds[i]);
          open_one(fds[i]);
          ++reconnects;
        }
      }
      for (int fd : fds) {
        if (fd >= 0)
          ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(past_least_idle);
  Served attacked = newcomers("127.0.32.");
  stop = true;
  for (auto& t : attackers)
    t.join();
  EXPECT_EQ(attacked.count, quiet.count) << reconnects << " reconnections of the attackers";
  EXPECT_LE(attacked.longest_ms, 50 * std::max<long long>(quiet.longest_ms, 5))
      << "quiet " << quiet.longest_ms << " ms";
  EXPECT_TRUE(proxy->wait_for_line(std::regex("[1-9][0-9]* idle closed to make room$")));
}

TEST_F(CrowdTest, ClientsSharingTooFewSlotsKeepThoseTheyUse) {
  auto proxy = start({"--max-connections", "16"});
  const int port = proxy->port();
  // Forty-eight clients, each on a kept-alive connection, request after request; one that
  // is refused or closed tries again a moment later.
  constexpr int clients = 48;
  struct Count {
    long sent = 0;
    long answered = 0;
  };
  std::vector<Count> counts(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string source = "127.0.33." + std::to_string(i + 1);
      int fd = -1;
      while (!stop) {
        if (fd < 0)
          fd = connect_from(source, port);
        if (fd >= 0 && send_all(fd, validate_request)) {
          ++counts[i].sent;
          if (read_answer(fd, std::chrono::seconds(30)).status == 200) {
            ++counts[i].answered;
            continue;
          }
        }
        if (fd >= 0)
          ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd >= 0)
        ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::size_t lines_before_end = summaries(*proxy).size();
  stop = true;
  for (auto& t : threads)
    t.join();
  long sent = 0;
  long answered = 0;
  for (const Count& c : counts) {
    sent += c.sent;
    answered += c.answered;
  }
  // The refusals of the run are summed up within ten seconds of its end.
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (summaries(*proxy).size() <= lines_before_end && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long closed = 0;
  for (const Summary& s : summaries(*proxy))
    closed += s.reclaimed;
  EXPECT_GE(answered * 2, sent) << answered << " answers to " << sent << " requests";
  EXPECT_LE(closed * 100, answered) << closed << " idle closed for " << answered << " answers";

  // Every request the service logged was answered to its client.
  static const std::regex served(" 127\\.0\\.33\\.[0-9]+ POST /auth/validate 200 ");
  long logged = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    logged = 0;
    for (const std::string& line : proxy->lines())
      logged += std::regex_search(line, served) ? 1 : 0;
    if (logged >= answered)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(logged, answered);
}

}  // namespace
}  // namespace hearthkin::proxy

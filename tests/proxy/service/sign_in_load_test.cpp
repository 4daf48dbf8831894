// Sign-ins and registrations of many clients at once, on the real program as a process.
// Distinct loopback addresses (127.x.y.z) stand for distinct clients.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "hash_pace.h"
#include "movable_clock.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::basic;
using testing::connect_from;
using testing::HashPace;
using testing::MovableClock;
using testing::ProxyProcess;
using testing::send_all;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;  // 0: none
  std::string body;
};

// What a quiet machine waits for one answer; work that queues behind hashing is given
// more on a slow one (HashPace).
constexpr std::chrono::milliseconds answer_limit = std::chrono::seconds(60);

// One request on a connection of its own from `source`; waits at most `limit` for the answer.
Reply exchange_from(const std::string& source, int port, const std::string& path,
                    const std::string& authorization, const std::string& body = "",
                    std::chrono::milliseconds limit = answer_limit) {
  int fd = connect_from(source, port);
  if (fd < 0)
    return {};
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n";
  if (!authorization.empty())
    request += "Authorization: " + authorization + "\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send_all(fd, request);
  // Connection: close, so the answer ends where the stream does.
  std::string data;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0)
      break;
    if (p.revents == 0)
      continue;
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Reply reply;
  std::smatch m;
  if (std::regex_search(data, m, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
    reply.status = std::stoi(m[1]);
  if (std::size_t end = data.find("\r\n\r\n"); end != std::string::npos)
    reply.body = data.substr(end + 4);
  return reply;
}

Reply validate_from(ProxyProcess& proxy, const std::string& source, const std::string& user,
                    const std::string& password, std::chrono::milliseconds limit = answer_limit) {
  return exchange_from(source, proxy.port(), "/auth/validate", basic(user, password), "", limit);
}

bool signed_in(const Reply& reply) {
  return reply.status == 200 && reply.body.find("\"ok\":true") != std::string::npos;
}
bool refused_as_wrong(const Reply& reply) {
  return reply.status == 200 && reply.body.find("\"ok\":false") != std::string::npos;
}

// Runs `call(i)` for i in [0, count) all at once, one thread each.
std::vector<Reply> all_at_once(int count, const std::function<Reply(int)>& call) {
  std::vector<std::future<Reply>> running;
  for (int i = 0; i < count; ++i)
    running.push_back(std::async(std::launch::async, call, i));
  std::vector<Reply> replies;
  for (auto& r : running)
    replies.push_back(r.get());
  return replies;
}

std::map<int, int> by_status(const std::vector<Reply>& replies) {
  std::map<int, int> counts;
  for (const Reply& r : replies)
    ++counts[r.status];
  return counts;
}

std::string counts_text(const std::map<int, int>& counts) {
  std::string text;
  for (auto [status, count] : counts)
    text += std::to_string(count) + " x " + std::to_string(status) + "  ";
  return text;
}

// The code the outbox printed for an address; the address is matched as plain text, '+'
// and '.' included.
std::optional<std::string> code_for(ProxyProcess& proxy, const std::string& email) {
  std::string escaped;
  for (char c : email) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
      escaped.push_back('\\');
    escaped.push_back(c);
  }
  auto line = proxy.wait_for_line(std::regex("registration code for " + escaped + ": [0-9]{6}$"),
                                  std::chrono::seconds(10));
  if (!line)
    return std::nullopt;
  return line->substr(line->size() - 6);
}

class SignInLoadTest : public testing::ProxyServiceTest {
 protected:
  // Registers from `source` and answers the account id, or "" with the refusal in `refusal`.
  std::string register_from(ProxyProcess& proxy, const std::string& source,
                            const std::string& email, const std::string& password,
                            Reply* refusal = nullptr) {
    Reply requested =
        exchange_from(source, proxy.port(), "/auth/request", "", json{{"email", email}}.dump());
    if (requested.status != 200) {
      if (refusal != nullptr)
        *refusal = requested;
      return "";
    }
    auto code = code_for(proxy, email);
    EXPECT_TRUE(code.has_value()) << email;
    Reply verified = exchange_from(
        source, proxy.port(), "/auth/verify", "",
        json{{"code", code.value_or("")}, {"email", email}, {"password", password}}.dump());
    if (verified.status != 200 || verified.body.find("\"ok\":true") == std::string::npos) {
      if (refusal != nullptr)
        *refusal = verified;
      return "";
    }
    return json::parse(verified.body)["accountId"].get<std::string>();
  }
};

// Correct passwords never count as failures: users behind one address (a NAT) signing in
// together, or one program's parallel calls, all pass; wrong ones are held to the budget.
// The budget is a minute's: the service's clock stands still, so that a machine that takes
// a minute for the wrong ones does not spread them over two.
TEST_F(SignInLoadTest, ConcurrentCorrectSignInsFromOneAddressAllPass) {
  MovableClock clock(home_ / "clock");
  clock.stop_at(testing::utc_seconds(2030, 6, 17, 12, 0, 30));
  auto proxy = start({}, {clock.environment()}, MovableClock::binary());
  std::vector<std::string> ids;
  for (int i = 0; i <= 30; ++i) {
    ids.push_back(register_from(*proxy, "127.0.8." + std::to_string(1 + i),
                                "nat" + std::to_string(i) + "@example.com", "secret password"));
    ASSERT_FALSE(ids.back().empty()) << i;
  }
  // Right before the work it is for: a busy machine's load comes and goes.
  auto pace = HashPace::measure(proxy->port(), "127.0.11.1");
  ASSERT_TRUE(pace.has_value());

  // One account's credentials thirty times at once (parallel uploads): one hash.
  auto same = all_at_once(30, [&](int) {
    return validate_from(*proxy, "127.0.9.1", ids[0], "secret password",
                         pace->limit_for(1, answer_limit));
  });
  // Thirty accounts behind one address, none of them remembered yet: thirty hashes queued.
  auto many = all_at_once(30, [&](int i) {
    return validate_from(*proxy, "127.0.9.2", ids[static_cast<std::size_t>(i) + 1],
                         "secret password", pace->limit_for(30, answer_limit));
  });
  for (const auto* replies : {&same, &many}) {
    int passed = 0;
    for (const Reply& r : *replies)
      passed += signed_in(r) ? 1 : 0;
    // Before, 10 passed and 20 were refused with 429 "too many failed sign-ins".
    EXPECT_EQ(passed, 30) << counts_text(by_status(*replies)) << "; a hash took "
                          << pace->per_hash().count() << " ms here";
  }

  // The correct sign-ins used nothing of the address's budget: ten wrong ones are
  // answered, the eleventh is refused.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(
        refused_as_wrong(validate_from(*proxy, "127.0.9.2", ids[1], "guess " + std::to_string(i),
                                       pace->limit_for(1, answer_limit))))
        << i;
  Reply throttled =
      validate_from(*proxy, "127.0.9.2", ids[1], "guess 10", pace->limit_for(1, answer_limit));
  EXPECT_EQ(throttled.status, 429);
  EXPECT_NE(throttled.body.find("rate limit: too many failed sign-ins"), std::string::npos);

  // Thirty different wrong guesses at once from a fresh address: ten are hashed and
  // answered, the others wait and are then refused, none is let through.
  auto guesses = all_at_once(30, [&](int i) {
    return validate_from(*proxy, "127.0.9.3", ids[2], "parallel guess " + std::to_string(i),
                         pace->limit_for(10, answer_limit));
  });
  int wrong = 0;
  int refused = 0;
  for (const Reply& r : guesses) {
    wrong += refused_as_wrong(r) ? 1 : 0;
    refused += r.status == 429 ? 1 : 0;
  }
  EXPECT_EQ(wrong, 10) << counts_text(by_status(guesses));
  EXPECT_EQ(refused, 20) << counts_text(by_status(guesses));
}

// Many addresses, each within its budget of wrong guesses on unknown names, keep the
// hash threads busy; an account that signed in before is hashed ahead of them.
TEST_F(SignInLoadTest, AnAccountThatSignedInBeforeGetsInWhileManyAddressesGuess) {
  auto proxy =
      start({"--hash-threads", "1", "--hash-queue", "16", "--credential-cache-seconds", "1"});
  auto pace = HashPace::measure(proxy->port(), "127.0.0.19");
  ASSERT_TRUE(pace.has_value());
  // A guess waits behind the queue and the one being hashed; a guess given up on would
  // still count at the service, unseen by the guesser's budget below.
  const auto queued_limit = pace->limit_for(17, answer_limit);
  // What a quiet machine is given, or what the sixteen queued take here when that is more.
  const double owner_limit =
      std::chrono::duration<double>(
          std::max<std::chrono::milliseconds>(std::chrono::seconds(30), 16 * pace->per_hash()))
          .count();
  std::string id = register_from(*proxy, "127.0.0.20", "owner@example.com", "secret password");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(signed_in(validate_from(*proxy, "127.0.0.20", id, "secret password")));

  // 200 addresses, each sending one guess at a time and at most 8 that get hashed (a
  // minute's budget is 10).
  constexpr int addresses = 200;
  std::vector<std::atomic<int>> hashed(addresses);
  std::vector<std::atomic<bool>> sending(addresses);
  std::atomic<bool> stop = false;
  std::atomic<int> busy = 0;
  std::atomic<int> answered = 0;
  std::atomic<int> throttled = 0;
  std::atomic<int> next = 0;
  std::vector<std::thread> guessers;
  for (int t = 0; t < 64; ++t) {
    guessers.emplace_back([&]() {
      for (int tries = 0; !stop && tries < addresses * 20; ++tries) {
        int a = next++ % addresses;
        auto at = static_cast<std::size_t>(a);
        if (hashed[at] >= 8 || sending[at].exchange(true))
          continue;
        std::string source = "127.1." + std::to_string(a / 100) + "." + std::to_string(1 + a % 100);
        Reply r = validate_from(*proxy, source, "nobody" + std::to_string(next) + "@example.com",
                                "wrong password", queued_limit);
        if (r.status == 200) {
          ++hashed[at];
          ++answered;
        } else if (r.status == 503) {
          ++busy;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (r.status == 429) {
          ++throttled;
        }
        sending[at] = false;
      }
    });
  }
  // The flood is on once the hash queue refuses guesses.
  auto began = Clock::now();
  while (busy == 0 && Clock::now() - began < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(busy.load(), 0) << "the guesses did not fill the hash queue";

  // Each try comes after the remembered sign-in expired, from an address it never used.
  std::vector<double> seconds;
  for (int trial = 0; trial < 3; ++trial) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto begun = Clock::now();
    int guesses_before = answered;
    Reply owner = validate_from(*proxy, "127.0.0." + std::to_string(21 + trial), id,
                                "secret password", queued_limit);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
    // Before, the owner got 503 at once: the queue was full of guesses.
    EXPECT_TRUE(signed_in(owner)) << trial << ": " << owner.status << " " << owner.body;
    // Whatever a hash costs on this machine: the owner waited for the guess being hashed,
    // not for the sixteen queued behind it.
    EXPECT_LT(answered - guesses_before, 6) << trial;
    EXPECT_LT(seconds.back(), owner_limit) << trial;
  }
  stop = true;
  for (auto& g : guessers)
    g.join();
  EXPECT_EQ(throttled.load(), 0) << "a guesser went past its budget";
  std::printf("guesses: %d hashed, %d refused as busy; owner's checks took %.2f, %.2f, %.2f s\n",
              answered.load(), busy.load(), seconds[0], seconds[1], seconds[2]);
}

// One mailbox's aliases (a+1@, a+2@, ...) are new accounts each: an address creates at
// most its day's number, whichever instance it asks, and other addresses are not held up.
class NewAccountsTest : public SignInLoadTest {
 protected:
  void run(std::vector<std::string> database_args) {
    auto first = start(database_args);
    auto second = start(database_args);
    ProxyProcess* instances[] = {first.get(), second.get()};
    const std::string capped = "127.0.10.1";
    for (int i = 1; i <= 5; ++i) {
      EXPECT_FALSE(register_from(*instances[i % 2], capped,
                                 "a+" + std::to_string(i) + "@example.com", "secret password")
                       .empty())
          << i;
    }
    // The sixth is refused before a code is mailed, with an answer the program shows as
    // a limit; an address that has an account is still told to sign in.
    for (ProxyProcess* instance : instances) {
      Reply refusal;
      EXPECT_TRUE(
          register_from(*instance, capped, "a+6@example.com", "secret password", &refusal).empty());
      EXPECT_EQ(refusal.status, 429);
      EXPECT_NE(refusal.body.find("rate limit"), std::string::npos) << refusal.body;
      Reply existing = exchange_from(capped, instance->port(), "/auth/request", "",
                                     json{{"email", "a+1@example.com"}}.dump());
      EXPECT_EQ(existing.status, 409);
      EXPECT_NE(existing.body.find("Account already exists"), std::string::npos);
    }
    for (ProxyProcess* instance : instances) {
      for (const std::string& line : instance->lines())
        EXPECT_EQ(line.find("code for a+6@example.com"), std::string::npos) << line;
    }
    // A code asked for elsewhere does not make an account for the capped address either.
    Reply requested = exchange_from("127.0.10.2", first->port(), "/auth/request", "",
                                    json{{"email", "a+7@example.com"}}.dump());
    ASSERT_EQ(requested.status, 200);
    auto code = code_for(*first, "a+7@example.com");
    ASSERT_TRUE(code.has_value());
    Reply verified = exchange_from(
        capped, second->port(), "/auth/verify", "",
        json{{"code", *code}, {"email", "a+7@example.com"}, {"password", "secret!!"}}.dump());
    EXPECT_EQ(verified.status, 429);
    EXPECT_NE(verified.body.find("rate limit"), std::string::npos) << verified.body;
    // The other address registers, with the same code still good.
    verified = exchange_from(
        "127.0.10.2", second->port(), "/auth/verify", "",
        json{{"code", *code}, {"email", "a+7@example.com"}, {"password", "secret!!"}}.dump());
    EXPECT_EQ(verified.status, 200);
    EXPECT_NE(verified.body.find("\"ok\":true"), std::string::npos) << verified.body;
  }
};

TEST_F(NewAccountsTest, AreCappedPerAddressAndDayOnSqlite) {
  run({});
}

TEST_F(NewAccountsTest, AreCappedPerAddressAndDayOnPostgres) {
  const char* url = std::getenv("HEARTHKIN_TEST_POSTGRES_URL");
  if (url == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(testing::reset_postgres(url));
  run({"--database", url});
}

}  // namespace
}  // namespace hearthkin::proxy

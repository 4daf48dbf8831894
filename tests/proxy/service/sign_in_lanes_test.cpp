// The hashing lanes against clients with accounts of their own, on the real program as a
// process. Distinct loopback addresses (127.x.y.z) stand for distinct clients.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::basic;
using testing::ProxyProcess;
using testing::raw_post;
using testing::RawAnswer;
using Clock = std::chrono::steady_clock;

constexpr int guessers = 100;
// The service's default budget of failed sign-ins per client and minute.
constexpr int failures_per_minute = 10;
// Short, so that the active user's sign-in is renewed several times during the flood.
constexpr int cache_seconds = 2;

double seconds_since(Clock::time_point begun) {
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

RawAnswer post_from(ProxyProcess& proxy, const std::string& source, const std::string& path,
                    const std::string& authorization, const std::string& body = "") {
  std::vector<std::string> headers;
  if (!authorization.empty())
    headers.push_back("Authorization: " + authorization);
  if (!body.empty())
    headers.push_back("Content-Type: application/json");
  return testing::exchange_from(source, proxy.port(), raw_post(path, headers, body),
                                std::chrono::seconds(60));
}

RawAnswer validate_from(ProxyProcess& proxy, const std::string& source, const std::string& user,
                        const std::string& password) {
  return post_from(proxy, source, "/auth/validate", basic(user, password));
}

bool signed_in(const RawAnswer& answer) {
  return answer.status == 200 && answer.body.find("\"ok\":true") != std::string::npos;
}

std::string described(const RawAnswer& answer) {
  return std::to_string(answer.status) + " " + answer.body;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `call(i)` for i in [0, count) on `width` threads.
void on_threads(int count, int width, const std::function<void(int)>& call) {
  std::atomic<int> next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < width; ++t) {
    threads.emplace_back([&]() {
      for (int i = next++; i < count; i = next++)
        call(i);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

class SignInLanesTest : public testing::ProxyServiceTest {
 protected:
  // Registers from `source`; the account id, or "" when refused.
  std::string register_from(ProxyProcess& proxy, const std::string& source,
                            const std::string& email, const std::string& password) {
    RawAnswer requested =
        post_from(proxy, source, "/auth/request", "", json{{"email", email}}.dump());
    EXPECT_EQ(requested.status, 200) << email << ": " << described(requested);
    auto code = proxy.code_for(email);
    EXPECT_TRUE(code.has_value()) << email;
    RawAnswer verified = post_from(
        proxy, source, "/auth/verify", "",
        json{{"code", code.value_or("")}, {"email", email}, {"password", password}}.dump());
    if (!signed_in(verified)) {
      ADD_FAILURE() << email << ": " << described(verified);
      return "";
    }
    return json::parse(verified.body)["accountId"].get<std::string>();
  }

  // A hundred addresses, each guessing the password of an account it registered itself,
  // two guesses at a time and as fast as it is answered: owners still sign in, and an
  // active user's remembered sign-in is renewed.
  void run(std::vector<std::string> database_args) {
    auto args = database_args;
    // One hash thread: while the owner waits, one guess at most is hashed.
    args.insert(args.end(), {"--credential-cache-seconds", std::to_string(cache_seconds),
                             "--hash-threads", "1"});
    auto proxy = start(args);
    ASSERT_TRUE(proxy);

    auto guesser_address = [](int i) {
      return "127.3." + std::to_string(i / 100) + "." + std::to_string(1 + i % 100);
    };
    constexpr int owners = 6;
    std::vector<std::string> guesser_ids(guessers);
    std::vector<std::string> owner_ids(owners);
    std::string active_id;
    on_threads(guessers + owners + 1, 8, [&](int i) {
      if (i < guessers) {
        guesser_ids[static_cast<std::size_t>(i)] =
            register_from(*proxy, guesser_address(i),
                          "guesser" + std::to_string(i) + "@example.com", "guesser password");
      } else if (i < guessers + owners) {
        int k = i - guessers;
        owner_ids[static_cast<std::size_t>(k)] =
            register_from(*proxy, "127.4.0." + std::to_string(1 + k),
                          "owner" + std::to_string(k) + "@example.com", "owner password");
      } else {
        active_id = register_from(*proxy, "127.4.1.1", "active@example.com", "active password");
      }
    });
    ASSERT_FALSE(HasFailure());

    // Quiet: the first sign-in of each of half the owners, none of them remembered yet,
    // from an address none of them used.
    std::vector<double> quiet;
    for (int k = 0; k < owners / 2; ++k) {
      auto begun = Clock::now();
      RawAnswer owner = validate_from(*proxy, "127.4.2." + std::to_string(1 + k),
                                      owner_ids[static_cast<std::size_t>(k)], "owner password");
      quiet.push_back(seconds_since(begun));
      ASSERT_TRUE(signed_in(owner)) << k << ": " << described(owner);
    }
    ASSERT_TRUE(signed_in(validate_from(*proxy, "127.4.1.1", active_id, "active password")));
    // From now on the active user signs in four times a lifetime, so that its remembered
    // sign-in never idles out and lives on only by its renewals.
    std::vector<RawAnswer> active;
    std::atomic<bool> active_stop = false;
    std::thread active_user([&]() {
      while (!active_stop) {
        active.push_back(validate_from(*proxy, "127.4.1.1", active_id, "active password"));
        std::this_thread::sleep_for(std::chrono::milliseconds(cache_seconds * 1000 / 4));
      }
    });

    // The flood: each guesser's answers by status.
    std::vector<std::map<int, int>> answers(guessers);
    std::mutex answers_mutex;
    std::atomic<bool> stop = false;
    std::atomic<int> refused = 0;
    std::atomic<int> guesses_hashed = 0;
    std::vector<std::atomic<bool>> guesser_answered(guessers);
    std::vector<std::thread> flood;
    auto flood_begun = Clock::now();
    for (int t = 0; t < 2 * guessers; ++t) {
      flood.emplace_back([&, i = t % guessers, lane = t / guessers]() {
        auto at = static_cast<std::size_t>(i);
        for (int n = 0; !stop; ++n) {
          RawAnswer answer =
              validate_from(*proxy, guesser_address(i), guesser_ids[at],
                            "guess " + std::to_string(lane) + "." + std::to_string(n));
          if (answer.status == 429 || answer.status == 503)
            ++refused;
          if (answer.status == 200)
            ++guesses_hashed;
          guesser_answered[at] = true;
          std::lock_guard hold(answers_mutex);
          ++answers[at][answer.status];
        }
      });
    }
    // On once the guessers are being refused.
    while (refused < guessers && seconds_since(flood_begun) < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(refused.load(), guessers) << "the guesses were never refused";
    // The guessers' opening guesses, from clients that had not failed yet, take places of
    // the first lane as any sign-in would; once a guesser has an answer it is failing and
    // its guesses yield. Before, they went on filling the first lane.
    auto all_answered = [&]() {
      return std::all_of(guesser_answered.begin(), guesser_answered.end(),
                         [](const std::atomic<bool>& answered) { return answered.load(); });
    };
    while (!all_answered() && seconds_since(flood_begun) < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto settled = Clock::now();
    // The other owners sign in for the first time, a second apart.
    std::vector<double> flooded;
    for (int k = owners / 2; k < owners; ++k) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto begun = Clock::now();
      int hashed_before = guesses_hashed;
      RawAnswer owner = validate_from(*proxy, "127.4.2." + std::to_string(1 + k),
                                      owner_ids[static_cast<std::size_t>(k)], "owner password");
      flooded.push_back(seconds_since(begun));
      // Before, 503: the guessers' checks filled the first lane.
      EXPECT_TRUE(signed_in(owner)) << k << ": " << described(owner);
      // Whatever a hash costs on this machine: the owner waited for the guesses being
      // hashed, not for a queue of them.
      EXPECT_LT(guesses_hashed - hashed_before, 4) << k;
    }
    // The active user goes on through several lifetimes of the flood.
    while (seconds_since(settled) < 4.0 * cache_seconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    active_stop = true;
    active_user.join();
    stop = true;
    for (std::thread& thread : flood)
      thread.join();
    double flood_seconds = seconds_since(flood_begun);

    // Before, the active user's remembered sign-in ran out after two lifetimes and its
    // renewal could not get into the full lane: 503.
    int active_passed = 0;
    for (const RawAnswer& answer : active)
      active_passed += signed_in(answer) ? 1 : 0;
    EXPECT_EQ(active_passed, static_cast<int>(active.size()))
        << (active.empty() ? std::string("no answers") : described(active.back()));
    EXPECT_GE(active.size(), 8u);

    // Within a few seconds: however slow the machine and busy with the flood's requests,
    // the owners' wait stays within a small multiple of a quiet sign-in.
    EXPECT_LT(median(flooded), 30 * median(quiet))
        << "quiet " << median(quiet) << " s, flooded " << median(flooded) << " s";

    // No guesser had more guesses hashed than its budget allows over the flood's minutes
    // (the window slides, so one more minute's worth at most).
    int allowed = failures_per_minute * (2 + static_cast<int>(flood_seconds / 60));
    int most = 0;
    int hashed = 0;
    std::map<int, int> all;
    for (const auto& by_status : answers) {
      for (auto [status, count] : by_status)
        all[status] += count;
      int of_this = by_status.count(200) ? by_status.at(200) : 0;
      most = std::max(most, of_this);
      hashed += of_this;
    }
    std::string totals;
    for (auto [status, count] : all)
      totals += std::to_string(count) + " x " + std::to_string(status) + "  ";
    EXPECT_LE(most, allowed) << totals;
    EXPECT_EQ(all.count(0), 0u) << "a guess went unanswered: " << totals;
    std::printf("flood of %.1f s: %s(%d hashed); owners %.2f s quiet, %.2f s flooded\n",
                flood_seconds, totals.c_str(), hashed, median(quiet), median(flooded));
  }
};

TEST_F(SignInLanesTest, GuessersWithAccountsOfTheirOwnKeepNoOwnerOutOnSqlite) {
  run({});
}

TEST_F(SignInLanesTest, GuessersWithAccountsOfTheirOwnKeepNoOwnerOutOnPostgres) {
  const char* url = testing::postgres_url();
  if (url == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(testing::reset_postgres(url));
  run({"--database", url});
}

}  // namespace
}  // namespace hearthkin::proxy

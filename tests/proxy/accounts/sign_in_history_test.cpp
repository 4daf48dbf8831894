/*
 * Tests SignInHistory, which records the names and clients of successful sign-ins and reports
 * through goes_first whether an attempt gets priority. Failures count per name. After
 * failures_before_demotion of them, a name goes first only from a client it succeeded from.
 */
#include "proxy/accounts/sign_in_history.h"

#include <gtest/gtest.h>

#include <string>

namespace hearthkin::proxy {
namespace {

TEST(SignInHistory, RepeatedFailuresDemoteANameExceptFromItsOwnClients) {
  SignInHistory history(100);
  EXPECT_FALSE(history.goes_first("acc_1", "192.0.2.1"));
  history.succeeded({"acc_1", "one@example.com"}, "192.0.2.1");
  for (const std::string name : {"acc_1", "one@example.com"}) {
    EXPECT_TRUE(history.goes_first(name, "192.0.2.1")) << name;
    EXPECT_TRUE(history.goes_first(name, "198.51.100.9")) << name;
  }
  // Failures of names that never passed are not kept.
  history.failed("acc_unknown");
  // Size counts names: both names of the account are kept, and the unknown failure is not.
  EXPECT_EQ(history.size(), 2u);
  for (int i = 0; i < SignInHistory::failures_before_demotion; ++i) {
    EXPECT_TRUE(history.goes_first("acc_1", "198.51.100.9")) << i;
    history.failed("acc_1");
  }
  EXPECT_FALSE(history.goes_first("acc_1", "198.51.100.9"));
  // Demotion spares the client of the earlier success, and the email name has no failures of its
  // own.
  EXPECT_TRUE(history.goes_first("acc_1", "192.0.2.1"));
  EXPECT_TRUE(history.goes_first("one@example.com", "198.51.100.9"));
  // A success starts again, and only the latest few clients are remembered.
  history.succeeded({"acc_1"}, "198.51.100.9");
  EXPECT_TRUE(history.goes_first("acc_1", "203.0.113.1"));
  for (std::size_t i = 0; i < SignInHistory::clients_per_name; ++i)
    history.succeeded({"acc_1"}, "203.0.113." + std::to_string(10 + i));
  for (int i = 0; i < SignInHistory::failures_before_demotion; ++i)
    history.failed("acc_1");
  // The clients_per_name newer successes have pushed out 192.0.2.1.
  EXPECT_FALSE(history.goes_first("acc_1", "192.0.2.1"));
  EXPECT_TRUE(history.goes_first("acc_1", "203.0.113.10"));
}

TEST(SignInHistory, AFullHistoryForgetsTheOldestSuccesses) {
  SignInHistory history(16);
  for (int i = 0; i < 40; ++i)
    history.succeeded({"acc_" + std::to_string(i)}, "192.0.2.1");
  // Forty names into room for sixteen: at least half stay, the newest is kept and the oldest is
  // gone.
  EXPECT_LE(history.size(), 16u);
  EXPECT_GE(history.size(), 8u);
  EXPECT_TRUE(history.goes_first("acc_39", "192.0.2.2"));
  EXPECT_FALSE(history.goes_first("acc_0", "192.0.2.2"));
}

}  // namespace
}  // namespace hearthkin::proxy

/*
 * Tests CredentialCache, built with a 300-second lifetime, room for four entries and a clock set
 * by hand through at. Entries are keyed by key_for's hash of name and password and added with
 * remember. They are looked up with use, which may ask for a password recheck, and they are reset
 * with renew.
 */
#include "proxy/accounts/credential_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "proxy/core/secrets.h"

namespace hearthkin::proxy {
namespace {

using std::chrono::seconds;

class CredentialCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_secrets());
    // The clock reads now_, so each test moves time with at.
    cache_ = std::make_unique<CredentialCache>(seconds(300), 4, [this]() { return now_; });
    key_ = cache_->key_for("acc_1", "long enough");
  }

  void at(int second) { now_ = std::chrono::steady_clock::time_point() + seconds(second); }

  std::chrono::steady_clock::time_point now_;
  std::unique_ptr<CredentialCache> cache_;
  AccountRecord account_{"acc_1", "a@example.com", "$argon2id$first"};
  std::string key_;
};

TEST_F(CredentialCacheTest, KeysAreHashesOfTheNameAndPassword) {
  EXPECT_EQ(key_.find("long enough"), std::string::npos);
  EXPECT_EQ(key_, cache_->key_for("acc_1", "long enough"));
  EXPECT_NE(key_, cache_->key_for("acc_1", "long enougH"));
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(cache_->key_for("ab", "c"), cache_->key_for("a", "bc"));
  // A second cache gives a different key for the same input, so keys depend on per-instance state.
  CredentialCache other(seconds(300), 4);
  EXPECT_NE(key_, other.key_for("acc_1", "long enough"));
}

TEST_F(CredentialCacheTest, UseRenewsUpToTwiceTheLifetimeAndAsksOnceForARecheck) {
  at(0);
  cache_->remember(key_, account_);
  struct Step {
    int second;
    bool hit;
    bool recheck;
  };
  // Used every 150 s or so: idle never runs out, the hash check does.
  const std::vector<Step> steps = {
      {150, true, false}, {300, true, true},   {450, true, false},
      {599, true, false}, {600, false, false},
  };
  for (const Step& step : steps) {
    at(step.second);
    auto hit = cache_->use(key_);
    ASSERT_EQ(hit.has_value(), step.hit) << step.second;
    if (hit) {
      EXPECT_EQ(hit->account_id, "acc_1");
      EXPECT_EQ(hit->recheck, step.recheck) << step.second;
    }
  }
}

TEST_F(CredentialCacheTest, IdleEntriesRunOut) {
  at(0);
  cache_->remember(key_, account_);
  at(300);
  // A full lifetime with no use makes the entry miss, and the miss also removes it.
  EXPECT_FALSE(cache_->use(key_));
  EXPECT_EQ(cache_->size(), 0u);
}

TEST_F(CredentialCacheTest, ARenewedEntryCountsFromTheRecheck) {
  at(0);
  cache_->remember(key_, account_);
  at(250);
  ASSERT_TRUE(cache_->use(key_));
  at(400);
  ASSERT_TRUE(cache_->use(key_)->recheck);
  // Renewing at 400 moves the check time there, so the next recheck falls due at 700.
  cache_->renew(key_, account_);
  // Past twice the lifetime since the first check, but not since the re-check.
  for (int second : {600, 690}) {
    at(second);
    auto hit = cache_->use(key_);
    ASSERT_TRUE(hit) << second;
    EXPECT_FALSE(hit->recheck) << second;
  }
  at(700);
  EXPECT_TRUE(cache_->use(key_)->recheck);
}

TEST_F(CredentialCacheTest, ARecheckThatDidNotStartIsAskedForAgain) {
  at(0);
  cache_->remember(key_, account_);
  at(200);
  ASSERT_TRUE(cache_->use(key_));
  at(350);
  ASSERT_TRUE(cache_->use(key_)->recheck);
  // A second use is not asked again until recheck_not_started reports the first was not begun.
  EXPECT_FALSE(cache_->use(key_)->recheck);
  cache_->recheck_not_started(key_);
  EXPECT_TRUE(cache_->use(key_)->recheck);
}

TEST_F(CredentialCacheTest, EntriesAreBoundToTheAccountAndItsStoredHash) {
  at(0);
  cache_->remember(key_, account_);
  EXPECT_TRUE(cache_->bound_to(key_, account_));
  AccountRecord changed = account_;
  changed.password_hash = "$argon2id$second";
  EXPECT_FALSE(cache_->bound_to(key_, changed));
  AccountRecord other = account_;
  other.id = "acc_2";
  EXPECT_FALSE(cache_->bound_to(key_, other));
  // Renew rebinds the entry to the changed hash.
  cache_->renew(key_, changed);
  EXPECT_TRUE(cache_->bound_to(key_, changed));
  cache_->forget(key_);
  EXPECT_FALSE(cache_->use(key_));
}

TEST_F(CredentialCacheTest, AFullCacheMakesRoomForOneWithoutDroppingTheRest) {
  at(0);
  for (int i = 0; i < 4; ++i)
    cache_->remember(cache_->key_for("acc_" + std::to_string(i), "pw"), account_);
  // A fifth key fits by dropping one entry, and the newest key stays.
  cache_->remember(key_, account_);
  EXPECT_EQ(cache_->size(), 4u);
  EXPECT_TRUE(cache_->use(key_));
  // Expired entries go first.
  at(1000);
  // At 1000 all four entries are idle past the lifetime, so making room clears them all.
  cache_->remember(cache_->key_for("acc_9", "pw"), account_);
  EXPECT_EQ(cache_->size(), 1u);
}

}  // namespace
}  // namespace hearthkin::proxy

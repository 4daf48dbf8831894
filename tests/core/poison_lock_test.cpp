/*
 * Checks that a PoisonLock stays poisoned for good once a holder leaves by exception, and that an
 * ordinary release, or an exception thrown while the lock is not held, leaves it usable with the
 * guarded value kept.
 */
#include "core/poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace hearthkin {
namespace {

TEST(PoisonLockTest, HolderLeavingByExceptionPoisonsForGood) {
  PoisonLock<int> lock(7, "cfg lock poisoned");
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // Every later attempt fails with the message given at construction, not only the first one.
  for (int i = 0; i < 3; ++i) {
    auto again = lock.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "cfg lock poisoned");
  }
}

TEST(PoisonLockTest, NormalReleaseKeepsTheLockUsable) {
  PoisonLock<int> lock(1, "db lock poisoned");
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
  }
  // An exception thrown and caught while the lock is not held changes nothing.
  try {
    throw std::runtime_error("elsewhere");
  } catch (...) {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(**guard, 2);
  }
  EXPECT_FALSE(lock.poisoned());
}

}  // namespace
}  // namespace hearthkin

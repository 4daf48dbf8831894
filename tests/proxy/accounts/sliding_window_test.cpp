#include "proxy/accounts/sliding_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace hearthkin::proxy {
namespace {

TEST(SlidingWindow, ThePreviousWindowCountsByWhatIsLeftOfIt) {
  SlidingWindow hour{3600};
  struct Case {
    std::int64_t previous;
    std::int64_t into;  // seconds into the current window
    std::int64_t room;  // of a limit of 10
  };
  const std::vector<Case> cases = {
      {0, 0, 10},    {10, 0, 0},   {10, 1, 0},    {10, 1800, 5},    {10, 1801, 5},
      {10, 3599, 9}, {4, 3000, 9}, {20, 1800, 0}, {3, 3600 - 1, 9},
  };
  const std::int64_t start = 1800000000;  // on the hour
  for (const Case& c : cases) {
    EXPECT_EQ(hour.room(10, c.previous, start + c.into), c.room)
        << c.previous << " before, " << c.into << " s in";
  }
  EXPECT_EQ(hour.index(start + 3599), hour.index(start));
  EXPECT_EQ(hour.index(start + 3600), hour.index(start) + 1);
  EXPECT_EQ(SlidingWindow{60}.index(-1), -1);
}

TEST(SlidingCounters, ABurstAtTheEndOfAWindowStillCountsAfterIt) {
  SlidingCounters counters(10, 60);
  const std::int64_t start = 1800000000;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(counters.take("a", start + 55).has_value());
  EXPECT_FALSE(counters.take("a", start + 59).has_value());
  // The next minute has begun, but the burst was seconds ago.
  EXPECT_FALSE(counters.take("a", start + 65).has_value());
  EXPECT_TRUE(counters.take("b", start + 65).has_value());
  // Half-way through the next minute half the burst still counts.
  int taken = 0;
  while (counters.take("a", start + 90))
    ++taken;
  EXPECT_EQ(taken, 5);
  // Two minutes on, nothing of it is left.
  taken = 0;
  while (counters.take("a", start + 180))
    ++taken;
  EXPECT_EQ(taken, 10);
  // The estimate itself: this window's count and the previous one's share of it.
  struct Case {
    std::int64_t at;
    std::int64_t count;
  };
  for (const Case& c : {Case{start + 180, 10}, Case{start + 240, 10}, Case{start + 270, 5},
                        Case{start + 299, 1}, Case{start + 300, 0}}) {
    EXPECT_EQ(counters.count("a", c.at), c.count) << c.at - start;
  }
  EXPECT_EQ(counters.count("never", start), 0);
}

TEST(SlidingCounters, GiveBackReturnsToTheWindowTakenFrom) {
  SlidingCounters counters(2, 60);
  const std::int64_t start = 1800000000;
  auto first = counters.take("k", start);
  auto second = counters.take("k", start + 1);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(counters.take("k", start + 2));
  counters.give_back("k", *first);
  EXPECT_TRUE(counters.take("k", start + 3));
  EXPECT_FALSE(counters.take("k", start + 61));
  // Taken in the previous window, given back in this one: the previous count drops.
  counters.give_back("k", *second);
  EXPECT_TRUE(counters.take("k", start + 61));
}

TEST(SlidingCounters, KeysWithNothingLeftAreForgotten) {
  SlidingCounters counters(5, 60);
  const std::int64_t start = 1800000000;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(counters.take("client-" + std::to_string(i), start));
  EXPECT_EQ(counters.keys(), 100u);
  ASSERT_TRUE(counters.take("late", start + 150));
  EXPECT_EQ(counters.keys(), 1u);
}

}  // namespace
}  // namespace hearthkin::proxy

/*
 * Checks that rfc3339_utc renders system-clock time points as UTC text ending in Z, with the
 * shortest fraction that keeps the digits, including at the epoch and on a leap day.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

using namespace std::chrono;

// Builds a time point from a calendar day plus an offset into it. duration_cast truncates toward
// zero, so any part finer than system_clock's tick is gone before formatting.
system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

TEST(TimeTextTest, FormatsUtcWithShortestFraction) {
  const sys_days day = 2025y / January / 2;
  const nanoseconds base = hours(3) + minutes(4) + seconds(5);
  const std::pair<nanoseconds, const char*> cases[] = {
      {base, "2025-01-02T03:04:05Z"},
      {base + nanoseconds(123456700), "2025-01-02T03:04:05.1234567Z"},
      {base + milliseconds(100), "2025-01-02T03:04:05.1Z"},
      {base + milliseconds(150), "2025-01-02T03:04:05.15Z"},
      {base + nanoseconds(100), "2025-01-02T03:04:05.0000001Z"},
      // Below the clock's 100-ns step is dropped, never rounded up.
      {base + nanoseconds(199), "2025-01-02T03:04:05.0000001Z"},
      {base + nanoseconds(99), "2025-01-02T03:04:05Z"},
  };
  for (auto [offset, text] : cases) {
    auto got = rfc3339_utc(at(day, offset));
    // ASSERT ends the test on a failed conversion, so *got is never read from an error result.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, text);
  }
}

TEST(TimeTextTest, EpochAndLeapDay) {
  EXPECT_EQ(*rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(*rfc3339_utc(at(2024y / February / 29, hours(23) + minutes(59) + seconds(59))),
            "2024-02-29T23:59:59Z");
}

}  // namespace
}  // namespace hearthkin

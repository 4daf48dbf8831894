/*
 * Formats a system-clock time as RFC 3339 UTC text from calendar fields computed with std::chrono.
 * Any fraction of a second has at most seven digits.
 */
#include "core/time_text.h"

#include <cstdint>
#include <cstdio>

namespace hearthkin {

AppResult<std::string> rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Truncate towards the past to the 100-ns tick, so the text never runs ahead.
  auto ticks = floor<duration<std::int64_t, std::ratio<1, 10'000'000>>>(when.time_since_epoch());
  // Flooring to days keeps the time of day non-negative even for instants before the epoch.
  auto days = floor<std::chrono::days>(ticks);
  auto in_day = ticks - days;
  year_month_day date{sys_days{days}};
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    return fail(
        AppError::shell_path("timestamp out of range for RFC 3339: year " + std::to_string(year)));
  }
  auto secs = floor<seconds>(in_day);
  auto tick_fraction = (in_day - secs).count();  // 0..9'999'999 hundred-nanosecond steps
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string text = buf;
  if (tick_fraction != 0) {
    char frac[16];
    // Hundred-nanosecond steps become nine nanosecond digits: 1'500'000 steps print as 150000000
    // and trim to ".15". A fraction known to be non-zero always has a non-zero digit, so
    // find_last_not_of never misses.
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(tick_fraction) * 100);
    std::string digits = frac;
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += 'Z';
  return text;
}

AppResult<std::string> rfc3339_utc_now() {
  return rfc3339_utc(std::chrono::system_clock::now());
}

}  // namespace hearthkin

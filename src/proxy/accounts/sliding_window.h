#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace hearthkin::proxy {

// Fixed windows of `period` seconds, numbered from the Unix epoch. The count over the
// last `period` is estimated as the current window's count plus the previous window's,
// weighted by the share of the previous window still inside the period: unlike a
// window that resets on the clock, a burst at its end still counts right after.
struct SlidingWindow {
  std::int64_t period = 3600;

  std::int64_t index(std::int64_t now) const;
  // The previous window's count weighted by the share of it still inside the period,
  // rounded up.
  std::int64_t carried(std::int64_t previous_count, std::int64_t now) const;
  // How many the current window may hold so that the estimate stays within `limit`.
  std::int64_t room(std::int64_t limit, std::int64_t previous_count, std::int64_t now) const;
};

// Sliding counters by key, kept in this process's memory.
class SlidingCounters {
 public:
  SlidingCounters(std::int64_t limit, std::int64_t period);

  // Counts one unless the key is at its limit; the window it was counted in, for
  // give_back, or none at the limit.
  std::optional<std::int64_t> take(const std::string& key, std::int64_t now);
  // The estimate of the key's count over the last period.
  std::int64_t count(const std::string& key, std::int64_t now) const;
  // Takes back one counted in `window` (an attempt that turned out not to count).
  void give_back(const std::string& key, std::int64_t window);
  std::size_t keys() const;

 private:
  struct Entry {
    std::int64_t window = 0;
    std::int64_t current = 0;
    std::int64_t previous = 0;
  };

  std::int64_t limit_;
  SlidingWindow window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::int64_t pruned_in_ = 0;
};

}  // namespace hearthkin::proxy

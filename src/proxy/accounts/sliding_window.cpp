/*
 * Implements the weighted two-window estimate and a keyed counter map built on it. take rolls a
 * key's entry forward to the current window and refuses when the current count reaches the room
 * left after the carried-over previous count; otherwise it counts one. give_back undoes a take by
 * the window that take returned, and count reports the estimate.
 */
#include "proxy/accounts/sliding_window.h"

#include <algorithm>

namespace hearthkin::proxy {

std::int64_t SlidingWindow::index(std::int64_t now) const {
  // Floor division: C++ truncates toward zero, so -1 with period 3600 must give window -1, not 0.
  std::int64_t quotient = now / period;
  return now % period < 0 ? quotient - 1 : quotient;
}

std::int64_t SlidingWindow::carried(std::int64_t previous_count, std::int64_t now) const {
  std::int64_t into = now - index(now) * period;
  // With period 3600, a previous count of 30 and 900s into the window: 30 × 2700 / 3600 = 22.5,
  // rounded up to 23.
  return (previous_count * (period - into) + period - 1) / period;
}

std::int64_t SlidingWindow::room(std::int64_t limit, std::int64_t previous_count,
                                 std::int64_t now) const {
  return std::max<std::int64_t>(0, limit - carried(previous_count, now));
}

SlidingCounters::SlidingCounters(std::int64_t limit, std::int64_t period)
    : limit_(limit), window_{period} {}

std::optional<std::int64_t> SlidingCounters::take(const std::string& key, std::int64_t now) {
  std::int64_t index = window_.index(now);
  std::lock_guard hold(mutex_);
  // Once a window, keys with nothing left in the last two windows go.
  if (index != pruned_in_) {
    // Entries older than the previous window hold nothing that still counts.
    std::erase_if(entries_, [index](const auto& item) { return item.second.window < index - 1; });
    pruned_in_ = index;
  }
  Entry& entry = entries_[key];
  if (entry.window != index) {
    // A gap of two or more windows leaves nothing to carry.
    entry.previous = entry.window == index - 1 ? entry.current : 0;
    entry.current = 0;
    entry.window = index;
  }
  if (entry.current >= window_.room(limit_, entry.previous, now))
    return std::nullopt;
  ++entry.current;
  return index;
}

std::int64_t SlidingCounters::count(const std::string& key, std::int64_t now) const {
  std::int64_t index = window_.index(now);
  std::lock_guard hold(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end())
    return 0;
  const Entry& entry = found->second;
  std::int64_t current = entry.window == index ? entry.current : 0;
  std::int64_t previous = entry.window == index       ? entry.previous
                          : entry.window == index - 1 ? entry.current
                                                      : 0;
  return current + window_.carried(previous, now);
}

void SlidingCounters::give_back(const std::string& key, std::int64_t window) {
  std::lock_guard hold(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end())
    return;
  Entry& entry = found->second;
  if (entry.window == window && entry.current > 0)
    --entry.current;
  else if (entry.window == window + 1 && entry.previous > 0)
    --entry.previous;
}

std::size_t SlidingCounters::keys() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace hearthkin::proxy

/*
 * Tracks sign-in successes per name behind one mutex. succeeded stamps each name with a rising
 * success number, clears its failures and puts the client first in a short list. failed counts
 * wrong passwords up to the demotion limit, and goes_first reads both. When the map outgrows
 * capacity, evict_oldest drops the least recently successful names.
 */
#include "proxy/accounts/sign_in_history.h"

#include <algorithm>

namespace hearthkin::proxy {

SignInHistory::SignInHistory(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

void SignInHistory::succeeded(const std::vector<std::string>& names, const std::string& client) {
  std::lock_guard hold(mutex_);
  ++successes_;
  for (const std::string& name : names) {
    if (name.empty())
      continue;
    Entry& entry = entries_[name];
    entry.passed = successes_;
    entry.failures = 0;
    if (client.empty())
      continue;
    std::erase(entry.clients, client);
    // The client moves to the front, so once four are kept the least recent one drops off.
    entry.clients.insert(entry.clients.begin(), client);
    if (entry.clients.size() > clients_per_name)
      entry.clients.pop_back();
  }
  if (entries_.size() > capacity_)
    evict_oldest();
}

void SignInHistory::failed(const std::string& name) {
  std::lock_guard hold(mutex_);
  auto found = entries_.find(name);
  // Names that never succeeded are not tracked, and the count stops at the limit.
  if (found != entries_.end() && found->second.failures < failures_before_demotion)
    ++found->second.failures;
}

bool SignInHistory::goes_first(const std::string& name, const std::string& client) const {
  std::lock_guard hold(mutex_);
  auto found = entries_.find(name);
  if (found == entries_.end())
    return false;
  const Entry& entry = found->second;
  return entry.failures < failures_before_demotion ||
         std::find(entry.clients.begin(), entry.clients.end(), client) != entry.clients.end();
}

std::size_t SignInHistory::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

void SignInHistory::evict_oldest() {
  // An eighth at a time, so that a full history is not scanned at every success.
  std::vector<std::uint64_t> order;
  order.reserve(entries_.size());
  for (const auto& item : entries_)
    order.push_back(item.second.passed);
  std::size_t drop = std::max<std::size_t>(1, entries_.size() / 8);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   order.end());
  // Every entry at or below the drop-th smallest success number goes. Names from one succeeded
  // call share a number, so a few more may go; with 80 entries, 10 or more are dropped.
  std::uint64_t cutoff = order[drop - 1];
  std::erase_if(entries_, [cutoff](const auto& item) { return item.second.passed <= cutoff; });
}

}  // namespace hearthkin::proxy

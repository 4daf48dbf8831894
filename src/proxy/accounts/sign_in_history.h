#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace hearthkin::proxy {

// Sign-in names whose password passed a hash check on this instance, and the clients
// they passed from. Their next uncached check is hashed ahead of unknown names and
// repeated failures, so that many clients guessing cannot keep an owner out.
class SignInHistory {
 public:
  // Failures since the last success after which a name goes first only from the clients
  // it passed from.
  static constexpr int failures_before_demotion = 3;
  // The most recent clients remembered per name.
  static constexpr std::size_t clients_per_name = 4;

  explicit SignInHistory(std::size_t capacity);

  // A passed check or a new account: `names` are the spellings of one account (its id and
  // its e-mail address), `client` the key of the client it came from.
  void succeeded(const std::vector<std::string>& names, const std::string& client);
  // A wrong password for a name that passed before.
  void failed(const std::string& name);
  // Whether a check of `name` from `client` is hashed first.
  bool goes_first(const std::string& name, const std::string& client) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t passed = 0;  // order of the last success, for eviction
    int failures = 0;          // since then
    std::vector<std::string> clients;
  };

  void evict_oldest();

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t successes_ = 0;
};

}  // namespace hearthkin::proxy

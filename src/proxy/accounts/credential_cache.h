#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/storage/storage.h"

namespace hearthkin::proxy {

// Credentials that passed Argon2id recently, so that a chat turn neither hashes nor
// reads the account again. Entries are keyed by a hash under a per-process random key
// (never the password) and remember the account and the stored password hash they were
// checked against.
//
// An entry lives while it is used (idle expiry after `lifetime`), but at most twice the
// lifetime after its hash check. The first use after one lifetime asks for a re-check
// in the background; its success re-stamps the entry, so a busy account never has to
// hash again in the foreground, and entries made at the same moment do not all run out
// together.
class CredentialCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Hit {
    std::string account_id;
    bool recheck = false;  // this use should start the re-check
  };

  CredentialCache(std::chrono::seconds lifetime, std::size_t capacity,
                  Clock clock = std::chrono::steady_clock::now);

  std::string key_for(std::string_view user, std::string_view password) const;

  // A use of a remembered check, renewing its idle time; none when unknown or expired.
  std::optional<Hit> use(const std::string& key);
  // After a hash check passed against the account's stored hash.
  void remember(const std::string& key, const AccountRecord& account);
  // Whether the entry was checked against this account and its current stored hash.
  bool bound_to(const std::string& key, const AccountRecord& account) const;
  // A passed re-check: the entry counts from now, bound to `account`'s stored hash.
  void renew(const std::string& key, const AccountRecord& account);
  void forget(const std::string& key);
  // The re-check could not start (a full queue); a later use asks again.
  void recheck_not_started(const std::string& key);
  std::size_t size() const;

 private:
  struct Entry {
    std::string account_id;
    std::string password_hash;
    std::chrono::steady_clock::time_point hashed_at;
    std::chrono::steady_clock::time_point used_at;
    bool recheck_started = false;
  };

  bool expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;

  std::string process_key_;
  std::chrono::seconds lifetime_;
  std::size_t capacity_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace hearthkin::proxy

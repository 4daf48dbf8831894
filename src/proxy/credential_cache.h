#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/storage.h"

namespace hearthkin::proxy {

// Credentials that passed Argon2id recently, so that a chat turn does not hash again.
// Entries are keyed by a hash under a per-process random key (never the password) and
// remember the stored password hash they were checked against: once the account's
// hash changes, the entry no longer matches and is dropped.
class CredentialCache {
 public:
  CredentialCache(std::chrono::seconds lifetime, std::size_t capacity);

  std::string key_for(std::string_view user, std::string_view password) const;
  bool matches(const std::string& key, const AccountRecord& account);
  void remember(const std::string& key, const AccountRecord& account);
  std::size_t size() const;

 private:
  struct Entry {
    std::string account_id;
    std::string password_hash;
    std::chrono::steady_clock::time_point expires;
  };

  std::string process_key_;
  std::chrono::seconds lifetime_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace hearthkin::proxy

/*
 * Keeps recently verified credentials in a map under a mutex. key_for turns a user and password
 * into a keyed hash, and remember stores the account id and password hash under that key. matches
 * accepts only an unexpired entry for the same account and hash, and drops any other.
 */
#include "proxy/credential_cache.h"

#include "proxy/secrets.h"

namespace hearthkin::proxy {

CredentialCache::CredentialCache(std::chrono::seconds lifetime, std::size_t capacity)
    : process_key_(new_secret_key()), lifetime_(lifetime), capacity_(capacity) {}

std::string CredentialCache::key_for(std::string_view user, std::string_view password) const {
  std::string message(user);
  // The NUL between the parts keeps "ab" with "c" apart from "a" with "bc".
  message.push_back('\0');
  message.append(password);
  return keyed_hash(process_key_, message);
}

bool CredentialCache::matches(const std::string& key, const AccountRecord& account) {
  std::lock_guard hold(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end())
    return false;
  const Entry& entry = found->second;
  if (entry.expires <= std::chrono::steady_clock::now() || entry.account_id != account.id ||
      !equal_in_constant_time(entry.password_hash, account.password_hash)) {
    entries_.erase(found);
    return false;
  }
  return true;
}

void CredentialCache::remember(const std::string& key, const AccountRecord& account) {
  std::lock_guard hold(mutex_);
  auto now = std::chrono::steady_clock::now();
  // When the map is full, expired entries go first; if that frees no room, the whole map is
  // cleared.
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
    if (entries_.size() >= capacity_)
      entries_.clear();
  }
  entries_[key] = Entry{account.id, account.password_hash, now + lifetime_};
}

std::size_t CredentialCache::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace hearthkin::proxy

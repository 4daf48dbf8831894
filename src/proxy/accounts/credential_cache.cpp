/*
 * Keeps recent successful password checks in a mutex-guarded map keyed by a keyed hash of user and
 * password. Callers compute key_for, then use; on a miss they check the password and call
 * remember. A hit with recheck set leads to a background check ending in renew, or in
 * recheck_not_started when it cannot begin. bound_to compares an entry with the account's current
 * stored hash.
 */
#include "proxy/accounts/credential_cache.h"

#include "proxy/core/secrets.h"

namespace hearthkin::proxy {

CredentialCache::CredentialCache(std::chrono::seconds lifetime, std::size_t capacity, Clock clock)
    : process_key_(new_secret_key()),
      lifetime_(lifetime),
      capacity_(capacity),
      clock_(std::move(clock)) {}

std::string CredentialCache::key_for(std::string_view user, std::string_view password) const {
  std::string message(user);
  // The NUL separator keeps ("ab", "c") and ("a", "bc") from hashing as the same message.
  message.push_back('\0');
  message.append(password);
  return keyed_hash(process_key_, message);
}

bool CredentialCache::expired(const Entry& entry, std::chrono::steady_clock::time_point now) const {
  // With a lifetime of 60s, an entry unused for 60s expires, and an entry checked 120s ago expires
  // even when used every second.
  return now - entry.used_at >= lifetime_ || now - entry.hashed_at >= 2 * lifetime_;
}

std::optional<CredentialCache::Hit> CredentialCache::use(const std::string& key) {
  auto now = clock_();
  std::lock_guard hold(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end())
    return std::nullopt;
  Entry& entry = found->second;
  if (expired(entry, now)) {
    entries_.erase(found);
    return std::nullopt;
  }
  entry.used_at = now;
  Hit hit{entry.account_id, false};
  // recheck_started lets only the first use past one lifetime, say at 61s, ask for a re-check,
  // until renew or recheck_not_started clears it.
  if (!entry.recheck_started && now - entry.hashed_at >= lifetime_) {
    entry.recheck_started = true;
    hit.recheck = true;
  }
  return hit;
}

void CredentialCache::remember(const std::string& key, const AccountRecord& account) {
  auto now = clock_();
  std::lock_guard hold(mutex_);
  // A key already present is overwritten in place and needs no room.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
    // Still full of live entries: one arbitrary entry makes room, not the whole cache,
    // which would send every user back to hashing at once.
    if (entries_.size() >= capacity_ && !entries_.empty())
      entries_.erase(entries_.begin());
  }
  // Both timestamps start now, and any earlier re-check flag is cleared.
  entries_[key] = Entry{account.id, account.password_hash, now, now, false};
}

bool CredentialCache::bound_to(const std::string& key, const AccountRecord& account) const {
  std::lock_guard hold(mutex_);
  auto found = entries_.find(key);
  return found != entries_.end() && found->second.account_id == account.id &&
         equal_in_constant_time(found->second.password_hash, account.password_hash);
}

void CredentialCache::renew(const std::string& key, const AccountRecord& account) {
  auto now = clock_();
  std::lock_guard hold(mutex_);
  auto found = entries_.find(key);
  // An entry that ran out meanwhile stays gone: renewing is no new sign-in.
  if (found == entries_.end() || expired(found->second, now) ||
      found->second.account_id != account.id) {
    return;
  }
  found->second.password_hash = account.password_hash;
  found->second.hashed_at = now;
  found->second.recheck_started = false;
}

void CredentialCache::forget(const std::string& key) {
  std::lock_guard hold(mutex_);
  entries_.erase(key);
}

void CredentialCache::recheck_not_started(const std::string& key) {
  std::lock_guard hold(mutex_);
  if (auto found = entries_.find(key); found != entries_.end())
    found->second.recheck_started = false;
}

std::size_t CredentialCache::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace hearthkin::proxy

/*
 * Counts uploads per "account:" key and per "client:" key in one map under a mutex. take() checks
 * both limits and raises both counts together. The handle it returns carries a deleter that lowers
 * both counts once the handle's last copy is gone.
 */
#include "proxy/accounts/upload_slots.h"

namespace hearthkin::proxy {

Result<std::shared_ptr<void>, UploadSlots::Full> UploadSlots::take(const std::string& account_id,
                                                                   const std::string& client) {
  std::string account_key = "account:" + account_id;
  std::string client_key = "client:" + client;
  {
    std::lock_guard hold(mutex_);
    auto account = held_.find(account_key);
    if (account != held_.end() && account->second >= per_account_)
      return fail(Full::account);
    auto by_client = held_.find(client_key);
    if (by_client != held_.end() && by_client->second >= per_client_)
      return fail(Full::client);
    // Both limits are checked before either count rises, so a refusal leaves every count as it
    // was.
    ++held_[account_key];
    ++held_[client_key];
  }
  // Nothing to point at: the handle exists for its deleter.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, account_key, client_key](void*) {
    give_back(account_key);
    give_back(client_key);
  });
}

void UploadSlots::give_back(const std::string& key) {
  std::lock_guard hold(mutex_);
  if (auto found = held_.find(key); found != held_.end() && --found->second <= 0)
    held_.erase(found);
}

}  // namespace hearthkin::proxy

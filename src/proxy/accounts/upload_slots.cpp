#include "proxy/accounts/upload_slots.h"

namespace hearthkin::proxy {

std::shared_ptr<void> UploadSlots::take(const std::string& account_id) {
  {
    std::lock_guard hold(mutex_);
    int& count = held_[account_id];
    if (count >= per_account_) {
      if (count == 0)
        held_.erase(account_id);
      return nullptr;
    }
    ++count;
  }
  // Nothing to point at: the handle exists for its deleter.
  return std::shared_ptr<void>(static_cast<void*>(this),
                               [this, account_id](void*) { give_back(account_id); });
}

void UploadSlots::give_back(const std::string& account_id) {
  std::lock_guard hold(mutex_);
  if (auto found = held_.find(account_id); found != held_.end() && --found->second <= 0)
    held_.erase(found);
}

}  // namespace hearthkin::proxy

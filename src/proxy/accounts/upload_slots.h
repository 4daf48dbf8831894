#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hearthkin::proxy {

// Uploads each account has under way at once, at most so many: from the admission of
// the header until the answer has gone, or the connection has.
class UploadSlots {
 public:
  explicit UploadSlots(int per_account) : per_account_(per_account) {}
  UploadSlots(const UploadSlots&) = delete;
  UploadSlots& operator=(const UploadSlots&) = delete;

  // A slot the account holds while the handle lives; none when it holds all of its own.
  // The slots must outlive every handle.
  std::shared_ptr<void> take(const std::string& account_id);

 private:
  void give_back(const std::string& account_id);

  const int per_account_;
  std::mutex mutex_;
  std::unordered_map<std::string, int> held_;
};

}  // namespace hearthkin::proxy

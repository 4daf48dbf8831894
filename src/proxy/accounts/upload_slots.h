#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/result.h"

namespace hearthkin::proxy {

// Uploads under way at once, at most so many per account and per client address: from
// the admission of the header until the answer has gone, or the connection has. An
// address may hold several accounts, so that one client cannot take every upload's room
// with accounts of its own.
class UploadSlots {
 public:
  enum class Full { account, client };

  UploadSlots(int per_account, int per_client)
      : per_account_(per_account), per_client_(per_client) {}
  UploadSlots(const UploadSlots&) = delete;
  UploadSlots& operator=(const UploadSlots&) = delete;

  // A slot the account and the client hold while the handle lives; which of them holds
  // all of its own when there is none. The slots must outlive every handle.
  Result<std::shared_ptr<void>, Full> take(const std::string& account_id,
                                           const std::string& client);

 private:
  void give_back(const std::string& key);

  const int per_account_;
  const int per_client_;
  std::mutex mutex_;
  std::unordered_map<std::string, int> held_;  // by "account:ID" and "client:ADDRESS"
};

}  // namespace hearthkin::proxy

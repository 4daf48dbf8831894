/*
 * Keeps secrets in a map keyed by the entry's target alone, guarded by one mutex, so service, user
 * and label play no part. Each operation first returns its arranged failure, if one is set.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "account/credential_store.h"

namespace hearthkin {

// A credential store in memory, for tests of the logic around the store. A failure can be
// set up for each operation.
class MemoryCredentialStore final : public CredentialStore {
 public:
  AppResult<std::optional<std::string>> read(const CredentialEntry& entry) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (read_error)
      return fail(*read_error);
    auto it = secrets_.find(entry.target);
    if (it == secrets_.end())
      return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  AppResult<void> write(const CredentialEntry& entry, std::string_view secret) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // The count is taken before the failure check, so failed writes are counted too.
    ++writes;
    if (write_error)
      return fail(*write_error);
    secrets_[entry.target] = std::string(secret);
    return {};
  }
  AppResult<void> remove(const CredentialEntry& entry) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (remove_error)
      return fail(*remove_error);
    // Erasing an absent target changes nothing, so removing a missing entry succeeds.
    secrets_.erase(entry.target);
    return {};
  }

  // Direct access for arranging and checking a test.
  std::optional<std::string> secret(const std::string& target) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = secrets_.find(target);
    if (it == secrets_.end())
      return std::nullopt;
    return it->second;
  }
  void put(const std::string& target, std::string secret) {
    std::lock_guard<std::mutex> hold(mutex_);
    secrets_[target] = std::move(secret);
  }

  // These are read under the mutex but are plain public fields, so arrange them while no other
  // thread is calling.
  std::optional<AppError> read_error;
  std::optional<AppError> write_error;
  std::optional<AppError> remove_error;
  int writes = 0;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace hearthkin

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace hearthkin {

// The one entry of the OS credential store that holds the chat-proxy credentials. It is
// found by `target` alone; `user` and `label` are written but never compared.
struct CredentialEntry {
  std::string target;
  std::string service;
  std::string user;
  std::string label;
};

// The entry of service "hearthkin" and user "proxy_credentials", or `ShellPath` when a
// field does not fit the store.
AppResult<CredentialEntry> credential_entry();

// What the account code needs of an OS credential store. Failures are `ShellPath` with
// the store's message.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret's bytes as stored, or none when there is no entry.
  virtual AppResult<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
  // Creates the entry, or replaces an existing one whole.
  virtual AppResult<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
  // Removes the entry; no entry is success too.
  virtual AppResult<void> remove(const CredentialEntry& entry) = 0;
};

}  // namespace hearthkin

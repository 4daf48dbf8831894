#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/credential_store.h"
#include "core/app_error.h"
#include "core/result.h"
#include "json/json_error.h"

namespace hearthkin {

// The chat-proxy credentials; their compact JSON is the secret of the credential entry.
struct ProxyCredentials {
  std::string account_id;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

// Usable: the account id has a character other than white space and the password is not
// empty. An unusable record counts as no credentials at all.
bool is_usable(const ProxyCredentials& credentials);

// {"account_id":...,"password":...}; fails with `Json` only for text that is not UTF-8.
AppResult<std::string> serialize_proxy_credentials(const ProxyCredentials& credentials);

// Reads a stored text; failures carry " at line L column C".
Result<ProxyCredentials, JsonError> parse_proxy_credentials(std::string_view text);

// Stored secrets whose JSON takes more than this many bytes in UTF-16 are refused.
inline constexpr std::size_t kSecretLimitBytes = 2560;

// The usable stored credentials exactly as stored, or none (no entry, or an unusable
// record). A secret that is not UTF-8 or not the record fails.
AppResult<std::optional<ProxyCredentials>> load_proxy_credentials(CredentialStore& store);
// The same against the platform's store.
AppResult<std::optional<ProxyCredentials>> load_proxy_credentials();

// Writes the record's compact JSON as the entry, replacing a stored one whole.
AppResult<void> store_proxy_credentials(CredentialStore& store,
                                        const ProxyCredentials& credentials);
AppResult<void> store_proxy_credentials(const ProxyCredentials& credentials);

// Removes the entry; no entry is success.
AppResult<void> delete_proxy_credentials(CredentialStore& store);

}  // namespace hearthkin

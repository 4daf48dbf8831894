#pragma once

#include <string_view>

#include "account/proxy_credentials.h"
#include "core/app_error.h"

namespace hearthkin {

class HttpClient;

// Asks /auth/validate under `base` whether the credentials belong to a valid account.
// `ok` false fails with `ShellPath` "invalid credentials".
AppResult<void> validate_proxy_credentials(const HttpClient& client, std::string_view base,
                                           const ProxyCredentials& credentials);

}  // namespace hearthkin

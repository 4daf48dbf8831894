#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hearthkin::proxy {

struct BasicCredentials {
  std::string user;  // an account id or an e-mail address
  std::string password;
};

// Reads an Authorization header value "Basic <base64 of user:password>". The scheme is
// matched without case; the user part ends at the first ":". None when malformed.
std::optional<BasicCredentials> parse_basic_authorization(std::string_view header);

}  // namespace hearthkin::proxy

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hearthkin::proxy {

// The address in the form accounts are kept under (lower case), or none when it is
// not a plain local@domain.tld address.
std::optional<std::string> normalize_email(std::string_view text);

}  // namespace hearthkin::proxy

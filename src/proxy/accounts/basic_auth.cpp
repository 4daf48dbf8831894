/*
 * Parses a Basic Authorization value: the scheme word and its space are matched
 * case-insensitively, spaces around the token are trimmed, the token is base64-decoded, and the
 * text is split at its first colon into user and password.
 */
#include "proxy/accounts/basic_auth.h"

#include "core/base64.h"

namespace hearthkin::proxy {

std::optional<BasicCredentials> parse_basic_authorization(std::string_view header) {
  constexpr std::string_view scheme = "basic ";
  if (header.size() < scheme.size())
    return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = header[i];
    // Only ASCII letters are folded, so "BASIC " and "basic " both match.
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i])
      return std::nullopt;
  }
  std::string_view token = header.substr(scheme.size());
  while (!token.empty() && token.front() == ' ')
    token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ')
    token.remove_suffix(1);
  auto decoded = base64_decode(token);
  if (!decoded)
    return std::nullopt;
  std::string pair(decoded->begin(), decoded->end());
  std::size_t colon = pair.find(':');
  // An empty user is refused; an empty password is accepted.
  if (colon == std::string::npos || colon == 0)
    return std::nullopt;
  for (char c : pair) {
    if (c == '\0')
      return std::nullopt;
  }
  return BasicCredentials{pair.substr(0, colon), pair.substr(colon + 1)};
}

}  // namespace hearthkin::proxy

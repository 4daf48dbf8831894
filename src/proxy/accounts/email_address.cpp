/*
 * Checks an address against a narrow syntax: one "@", a dot-atom local part, and a domain of at
 * least two labels of letters, digits and inner hyphens. It then lower-cases all of it, local part
 * and domain alike.
 */
#include "proxy/accounts/email_address.h"

namespace hearthkin::proxy {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool local_char(char c) {
  static constexpr std::string_view allowed = "!#$%&'*+-/=?^_`{|}~.";
  return is_alnum(c) || allowed.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view text) {
  if (text.size() > 254)
    return std::nullopt;
  std::size_t at = text.find('@');
  // Exactly one "@", with a local part of 1 to 64 characters; the whole text is at most 254.
  if (at == std::string_view::npos || at == 0 || at > 64 ||
      text.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return std::nullopt;
  for (char c : local) {
    if (!local_char(c))
      return std::nullopt;
  }
  // Labels of letters, digits and inner hyphens, at least two of them.
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    for (char c : label) {
      if (!is_alnum(c) && c != '-')
        return std::nullopt;
    }
    ++labels;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  if (labels < 2)
    return std::nullopt;
  std::string normal(text);
  for (char& c : normal) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return normal;
}

}  // namespace hearthkin::proxy

/*
 * Gives the chat-proxy base URL, from PERCHLING_PROXY_URL when it is set to valid UTF-8, or from
 * the config otherwise, and joins a base with a path.
 */
#include "account/proxy_address.h"

#include <cstdlib>

#include "core/unicode_text.h"

namespace hearthkin {

namespace {
constexpr const char* kProxyUrlVariable = "PERCHLING_PROXY_URL";
}

std::string proxy_base_url(const PerchlingConfig& cfg) {
  const char* value = std::getenv(kProxyUrlVariable);
  if (value != nullptr && is_valid_utf8(value)) {
    return value;
  }
  return cfg.openai.base_url;
}

std::string proxy_endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  std::string url(base);
  url += path;
  return url;
}

}  // namespace hearthkin

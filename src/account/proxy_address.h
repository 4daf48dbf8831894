#pragma once

#include <string>
#include <string_view>

#include "config/perchling_config.h"

namespace hearthkin {

// The base address of every chat-proxy call: PERCHLING_PROXY_URL, read now, when it is
// set to valid Unicode (the empty value included), else `openai.base_url` of the copy.
// Nothing is trimmed or checked.
std::string proxy_base_url(const PerchlingConfig& cfg);

// The base without every "/" at its end, followed by the path (which begins with "/").
std::string proxy_endpoint_url(std::string_view base, std::string_view path);

}  // namespace hearthkin

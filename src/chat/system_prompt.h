#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/perchling_config.h"

namespace hearthkin {

// How many characters of the user's own style text the prompt takes.
inline constexpr std::size_t kCustomStyleLimit = 300;

// The system prompt of a turn from the persona and the user status; no side effect.
std::string build_system_prompt(const PerchlingConfig& config);

// Drops control characters (U+0000..U+001F, U+007F..U+009F) and keeps at most `limit`
// of the remaining characters, counted as code points.
std::string sanitize_style_text(std::string_view text, std::size_t limit);

}  // namespace hearthkin

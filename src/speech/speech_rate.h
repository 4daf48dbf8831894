#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hearthkin {

// The speech tool's rate shifted by the emotion, kept within 80..400.
std::uint32_t speech_rate_for_emotion(std::uint32_t rate, std::optional<std::string_view> emotion);

}  // namespace hearthkin

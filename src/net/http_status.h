#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hearthkin {

// The standard reason phrase of a status code, none for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The code, a blank and its reason phrase ("422 Unprocessable Entity"), or
// "<unknown status code>" in place of the phrase.
std::string status_with_reason(std::uint16_t status);

inline bool is_success_status(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace hearthkin

#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hearthkin::proxy {

// No body the service reads nests deeper than this; deeper input is refused before
// it is parsed, so nothing recursive ever walks it. The outermost value is level 1.
inline constexpr int max_json_depth = 64;

// Whether the arrays and objects of a JSON text nest at most `limit` deep. Brackets in
// strings do not count; the text need not be valid JSON (a stray closing bracket never
// lowers the count below the outermost level).
bool json_depth_within(std::string_view text, int limit = max_json_depth);

// The parsed body, or why it is refused: it nests too deep, holds a number that overflows
// a double, or is not JSON.
Result<nlohmann::ordered_json, std::string> read_json_body(std::string_view text);

// The parsed body; none when it is not JSON or nests too deep.
std::optional<nlohmann::ordered_json> parse_json_body(std::string_view text);

}  // namespace hearthkin::proxy

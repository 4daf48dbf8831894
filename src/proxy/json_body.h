#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace hearthkin::proxy {

// No body the service reads nests deeper than this; deeper input is refused before
// it is parsed, so nothing recursive ever walks it.
inline constexpr int max_json_depth = 64;

// Whether the arrays and objects of a JSON text nest at most `limit` deep. Brackets in
// strings do not count; the text need not be valid JSON.
bool json_depth_within(std::string_view text, int limit = max_json_depth);

// The parsed body; none when it is not JSON or nests too deep.
std::optional<nlohmann::ordered_json> parse_json_body(std::string_view text);

}  // namespace hearthkin::proxy

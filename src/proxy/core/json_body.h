#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hearthkin::proxy {

// A parsed body. Its objects keep their members sorted by key, so that finding a member,
// or meeting a key again, costs the logarithm of the members and never their count. Its
// own order is never needed: whatever the service sends on is built afresh.
using JsonBody = nlohmann::json;

// No body the service reads nests deeper than this; deeper input is refused before
// it is parsed, so nothing recursive ever walks it. The outermost value is level 1.
inline constexpr int max_json_depth = 64;

// A chat or sign-in body needs a handful of members in each object; an object of more is
// refused as soon as the reading reaches one past it.
inline constexpr std::size_t max_json_members = 256;

// Whether the arrays and objects of a JSON text nest at most `limit` deep. Brackets in
// strings do not count; the text need not be valid JSON (a stray closing bracket never
// lowers the count below the outermost level).
bool json_depth_within(std::string_view text, int limit = max_json_depth);

// The parsed body, or why it is refused: it nests too deep, has an object of too many
// members, holds a number that overflows a double, or is not JSON. The work is linear in
// the size of the text.
Result<JsonBody, std::string> read_json_body(std::string_view text);

// The parsed body; none when read_json_body refuses it.
std::optional<JsonBody> parse_json_body(std::string_view text);

}  // namespace hearthkin::proxy

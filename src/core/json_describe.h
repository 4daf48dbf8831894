#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace hearthkin {

// How a JSON value is named in "invalid type: <found>, expected <wanted>" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", map, sequence.
std::string describe_json_value(const nlohmann::json& value);

// Quoted string in the style of the reader's messages: "a\"b".
std::string quote_for_message(const std::string& text);

// Shortest round-trip decimal of a double, with ".0" on whole values and an
// exponent only outside 1e-5..1e16 (as "1e100", "1.5e-7").
std::string format_float_for_message(double value);

}  // namespace hearthkin

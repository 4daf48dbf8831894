#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hearthkin {

// Quoted string in the style of the reader's messages: "a\"b".
std::string quote_for_message(const std::string& text);

// Shortest round-trip decimal of a double, with ".0" on whole values and an
// exponent only outside 1e-5..1e16 (as "1e100", "1e-7").
std::string format_float_for_message(double value);

// "integer `N`" for an integer given by its decimal text, which may exceed 64 bits.
std::string describe_integer_text(std::string_view decimal);

// How a JSON value is named in "invalid type: <found>, expected <wanted>" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", map, sequence.
template <class Json>
std::string describe_json_value(const Json& value) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
    case Type::number_integer:
      return describe_integer_text(std::to_string(value.template get<std::int64_t>()));
    case Type::number_unsigned:
      return describe_integer_text(std::to_string(value.template get<std::uint64_t>()));
    case Type::number_float:
      return "floating point `" + format_float_for_message(value.template get<double>()) + "`";
    case Type::string:
      return "string " + quote_for_message(value.template get<std::string>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  return "value";
}

}  // namespace hearthkin

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hearthkin {

enum class JsonSyntaxCode {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// The reader's wording of each syntax failure ("expected value", "trailing characters", ...).
std::string_view syntax_message(JsonSyntaxCode code);

// A failure found in the text; `consumed` is the reader's place as text_position takes it.
struct JsonSyntaxError {
  JsonSyntaxCode code;
  std::size_t consumed;
  bool operator==(const JsonSyntaxError&) const = default;
};

// Containers deeper than this fail with "recursion limit exceeded".
inline constexpr int kJsonMaxDepth = 127;

// Broken: a value that started at `start` but does not parse; it is the last thing the
// text holds before its syntax error.
enum class JsonKind { Null, Boolean, Integer, Float, String, Array, Object, Broken };

struct JsonNode;

struct JsonMember {
  std::string key;
  std::size_t key_end = 0;    // just after the key's closing quotation mark
  std::size_t after_key = 0;  // just after the key and the white space behind it
  // A key whose text is unusable (not UTF-8, a lone surrogate escape).
  std::optional<JsonSyntaxError> key_problem;
  // Absent when the text stops before the value begins.
  std::unique_ptr<JsonNode> value;
  std::size_t after_value = 0;  // just after the value and the white space behind it
};

// One value of a JSON text with the byte offsets it spans. Nodes made from an
// already-parsed value have no offsets (all 0).
struct JsonNode {
  JsonKind kind = JsonKind::Broken;
  // Broken: what the first byte began (String, Integer for numbers, Null or Boolean for
  // words, Array or Object past the depth limit), or Broken when it began nothing.
  JsonKind broken_as = JsonKind::Broken;
  std::size_t start = 0;
  std::size_t end = 0;
  // False for a container the text stops inside; its last child is then unfinished too.
  bool complete = true;
  bool boolean = false;
  // Integer: the decimal digits as written (no leading zeros) and the sign; -0 is 0.
  bool negative = false;
  std::string digits;
  double number = 0;  // Float
  std::string text;   // String, escapes decoded
  // Found when the value is used rather than skipped: a string that is not valid text,
  // a number beyond the double range.
  std::optional<JsonSyntaxError> problem;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

struct JsonDocument {
  JsonNode root;
  // The first syntax failure; the tree holds everything before it.
  std::optional<JsonSyntaxError> error;
};

// Parses the whole text (one value, JSON white space around it).
JsonDocument parse_json_document(std::string_view text);

// The same tree for a value that was parsed elsewhere; it carries no offsets.
JsonNode json_node_from_value(const nlohmann::ordered_json& value);

// How the node is named as the found value of "invalid type" and "invalid value" messages.
std::string describe_json_node(const JsonNode& node);

}  // namespace hearthkin

/*
 * Refuses JSON bodies that nest too deep by counting brackets outside strings, then parses the
 * rest with nlohmann's non-throwing parse.
 */
#include "proxy/json_body.h"

namespace hearthkin::proxy {

bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return false;
    } else if (c == ']' || c == '}') {
      // Depth may go below zero on stray closers; such text is left for the parser to reject.
      --depth;
    }
  }
  return true;
}

std::optional<nlohmann::ordered_json> parse_json_body(std::string_view text) {
  if (!json_depth_within(text))
    return std::nullopt;
  // Without exceptions, invalid JSON comes back as a discarded value.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    return std::nullopt;
  return parsed;
}

}  // namespace hearthkin::proxy

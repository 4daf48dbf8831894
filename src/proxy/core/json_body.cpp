#include "proxy/core/json_body.h"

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
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Unbalanced closers would otherwise buy room for as many extra openers.
      --depth;
    }
  }
  return true;
}

Result<nlohmann::ordered_json, std::string> read_json_body(std::string_view text) {
  if (!json_depth_within(text))
    return fail("the body nests deeper than " + std::to_string(max_json_depth) + " levels");
  // The reader's own errors stay in here; only a number too large for a double is told
  // apart, since its text is valid JSON.
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::out_of_range&) {
    return fail(std::string("a number in the body is too large"));
  } catch (const nlohmann::ordered_json::exception&) {
    return fail(std::string("the body is not JSON"));
  }
}

std::optional<nlohmann::ordered_json> parse_json_body(std::string_view text) {
  auto read = read_json_body(text);
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

}  // namespace hearthkin::proxy

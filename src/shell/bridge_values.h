#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hearthkin {

// A bridge message whose argument values the JSON library could not hold (a lone UTF-16
// surrogate in a string, a number beyond the double range) replaced by null, with the
// argument each was found under and the reader's message for it.
struct ReadableMessage {
  std::string text;
  std::vector<std::pair<std::string, std::string>> unreadable;
};

// Only the members of "args" are checked this way; anything else wrong with the text is
// left for the JSON reader to refuse. Nothing when the text is not JSON at all.
std::optional<ReadableMessage> set_aside_unreadable_values(std::string_view text);

}  // namespace hearthkin

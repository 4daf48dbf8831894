/*
 * Converts a count of consumed bytes into a line and column by counting line feeds, and adds that
 * place to a JSON error's message.
 */
#include "json/json_error.h"

#include <algorithm>

namespace hearthkin {

TextPosition text_position(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  TextPosition position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = consumed - line_start;
  return position;
}

std::string JsonError::text() const {
  if (!position) {
    return message;
  }
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

}  // namespace hearthkin

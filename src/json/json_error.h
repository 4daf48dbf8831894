#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hearthkin {

// A place in a JSON text: the line (from 1) and the column (from 1; 0 before the first
// byte of a line), both counted in bytes and line feeds.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

// Where the reader stands after it has taken `consumed` bytes of the text: the line of the
// next byte and the column of the last byte taken on that line.
TextPosition text_position(std::string_view text, std::size_t consumed);

// A failed read of a JSON record: the message and, for text input, where it happened.
struct JsonError {
  std::string message;
  std::optional<TextPosition> position;

  // The message, followed by " at line L column C" when there is a position.
  std::string text() const;
};

}  // namespace hearthkin

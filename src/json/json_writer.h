#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hearthkin {

// Appends `text` as a JSON string: quotation mark and backslash behind a backslash;
// \b \t \n \f \r; every other character below U+0020 as \u00 and two lower-case hex
// digits; everything else (U+007F and all non-ASCII text included) as its raw bytes.
void append_json_string(std::string& out, std::string_view text);

enum class JsonLayout {
  // No white space at all.
  Compact,
  // Each member or element on its own line, two spaces of indentation per level; a closing
  // bracket on its own line at the indentation of its opener; no line feed at the end.
  Pretty,
};

// Writes one JSON value token by token; records write their members in declaration order.
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::Compact) : layout_(layout) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& unsigned_integer(std::uint64_t value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    char close;
    bool empty = true;
  };
  void before_value();
  void open(char open, char close);
  void close();
  void new_line(std::size_t depth);

  JsonLayout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace hearthkin

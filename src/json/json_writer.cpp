/*
 * Writes JSON text into a buffer, escaping strings with append_json_string. A stack of open
 * levels, each with its closing character and an empty flag, places commas, line feeds and
 * indents. A flag set by key() lets the next value follow the colon directly. Each begin call
 * needs a matching end call.
 */
#include "json/json_writer.h"

namespace hearthkin {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void JsonWriter::new_line(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value right after a key gets no separator. Later values in a level get a comma, and in pretty
// layout a line feed and two spaces per open level.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty())
    return;
  Level& level = levels_.back();
  if (!level.empty)
    out_.push_back(',');
  level.empty = false;
  if (layout_ == JsonLayout::Pretty)
    new_line(levels_.size());
}

void JsonWriter::open(char open, char close) {
  before_value();
  out_.push_back(open);
  levels_.push_back({close});
}

void JsonWriter::close() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (layout_ == JsonLayout::Pretty && !level.empty)
    new_line(levels_.size());
  out_.push_back(level.close);
}

JsonWriter& JsonWriter::begin_object() {
  open('{', '}');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[', ']');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += layout_ == JsonLayout::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

}  // namespace hearthkin

/*
 * Tests the JSON string escaper and `JsonWriter`, whose chained calls produce the same document in
 * a pretty layout and in a compact one. Both layouts are fed by the one `write_sample` sequence,
 * so only the layout differs.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(JsonWriterTest, EscapesOnlyWhatJsonNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é 日本 😀 \u2028", "\"é 日本 😀 \u2028\""},
  };
  for (const auto& [text, written] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, written);
  }
}

// `key` returns the writer, so the value call can follow it. Every begin is matched by an end, and
// the sample covers empty containers, nesting and the largest u64.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("a").string("x");
  w.key("b").begin_object();
  w.key("c").unsigned_integer(18446744073709551615u);
  w.key("d").boolean(false);
  w.end_object();
  w.key("e").begin_object().end_object();
  w.key("f").begin_array().string("y").begin_object().key("g").boolean(true).end_object();
  w.end_array();
  w.key("h").begin_array().end_array();
  w.end_object();
}

// Each member goes on its own line with ": " after the key. Empty containers stay as "{}" and
// "[]", and no newline follows the last brace.
TEST(JsonWriterTest, PrettyLayoutIndentsTwoSpacesPerLevel) {
  JsonWriter w(JsonLayout::Pretty);
  write_sample(w);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": {\n"
            "    \"c\": 18446744073709551615,\n"
            "    \"d\": false\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"f\": [\n"
            "    \"y\",\n"
            "    {\n"
            "      \"g\": true\n"
            "    }\n"
            "  ],\n"
            "  \"h\": []\n"
            "}");
}

TEST(JsonWriterTest, CompactLayoutHasNoWhiteSpace) {
  JsonWriter w(JsonLayout::Compact);
  write_sample(w);
  EXPECT_EQ(
      w.text(),
      R"({"a":"x","b":{"c":18446744073709551615,"d":false},"e":{},"f":["y",{"g":true}],"h":[]})");
}

}  // namespace
}  // namespace hearthkin

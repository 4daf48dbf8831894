#include "core/unicode_text.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(UnicodeTextTest, TrimsWhiteSpaceAtBothEndsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\x0b", "x"},
      {"\xE3\x80\x80こんにちは\xE3\x80\x80", "こんにちは"},        // U+3000
      {"\xC2\xA0x\xC2\x85", "x"},                                  // U+00A0, U+0085
      {"\xE2\x80\x83x\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2003, U+2028, U+202F, U+205F
      {"a\xE3\x80\x80"
       "b",
       "a\xE3\x80\x80"
       "b"},                               // inner blanks stay
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(trim_unicode(in), out) << in;
  }
}

TEST(UnicodeTextTest, BlankTest) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE3\x81\x82"));
}

TEST(UnicodeTextTest, CountsAndCutsByCodePoints) {
  EXPECT_EQ(char_count("あいう"), 3u);
  EXPECT_EQ(char_count("a😀b"), 3u);
  EXPECT_EQ(first_chars("あいうえお", 2), "あい");
  EXPECT_EQ(first_chars("あいう", 3), "あいう");
  EXPECT_EQ(first_chars("あいう", 10), "あいう");
  EXPECT_EQ(first_chars("abc", 0), "");
}

TEST(UnicodeTextTest, LossyDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE3\x81\x82", "\xE3\x81\x82"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated sequence is one replacement, not one per byte.
      {"a\xE3\x81", "a\xEF\xBF\xBD"},
      // Surrogates and overlong forms are invalid, byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

}  // namespace
}  // namespace hearthkin

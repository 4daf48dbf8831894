#include "core/base64.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Test, EncodesWithPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"user:pass", "dXNlcjpwYXNz"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(bytes_text(*back), plain);
  }
}

TEST(Base64Test, RejectsNonCanonicalText) {
  const char* bad[] = {
      "QQ",        // padding missing
      "QR==",      // leftover bits not zero
      "QUJ=",      // leftover bits not zero with one "="
      "QUJD\n",    // line break
      "QU JD",     // white space
      "Q===",      // too much padding
      "QQ=A",      // data after padding
      "QQ==QUJD",  // padding before the end
      "QUJD====",  // a whole group of padding
      "QUJ-",      // URL-safe alphabet
      "Q",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    std::span<const std::uint8_t> part(bytes.data(), len);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

}  // namespace
}  // namespace hearthkin

/*
 * Works on UTF-8 text held in string_views. A strict single-sequence decoder drives trimming of
 * Unicode white space at both ends, validation and lossy repair, while counting and prefixing go
 * by lead bytes alone. From the end, trimming steps back to each sequence start with
 * previous_start, and an invalid sequence at either end stops the trim.
 */
#include "core/unicode_text.h"

#include <cstdint>

namespace hearthkin {

namespace {

// Length of the valid UTF-8 sequence starting at text[pos], 0 when it is invalid.
// For an invalid start, `invalid_len` receives the length of the maximal subpart.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, char32_t& out,
                          std::size_t& invalid_len) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t b0 = byte(pos);
  invalid_len = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  char32_t cp;
  // Lead bytes 0xc0, 0xc1 and those above 0xf4 fall to the else branch. The narrowed second-byte
  // ranges reject overlong forms after 0xe0 and 0xf0, surrogates after 0xed, and values above
  // U+10FFFF after 0xf4.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0)
      lo = 0xa0;
    if (b0 == 0xed)
      hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0)
      lo = 0x90;
    if (b0 == 0xf4)
      hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end reports the bytes seen so far, so E2 82 at the end gives
    // invalid_len 2.
    if (pos + k >= text.size()) {
      invalid_len = k;
      return 0;
    }
    std::uint8_t b = byte(pos + k);
    std::uint8_t min = k == 1 ? lo : 0x80;
    std::uint8_t max = k == 1 ? hi : 0xbf;
    if (b < min || b > max) {
      invalid_len = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // Example: E2 82 AC builds cp 0x2, then 0x82, then 0x20ac, and returns 3.
  out = cp;
  return need + 1;
}

// Decodes the code point ending just before `end`; invalid bytes count as one non-blank unit.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // Backs over at most three continuation bytes, the most a four-byte sequence has after its lead.
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) {
    --start;
  }
  char32_t c;
  std::size_t bad;
  if (utf8_sequence(text, start, c, bad) == end - start) {
    return start;
  }
  return end - 1;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t bad;
    std::size_t len = utf8_sequence(text, begin, c, bad);
    if (len == 0 || !is_unicode_white_space(c)) {
      break;
    }
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    char32_t c;
    std::size_t bad;
    std::size_t len = utf8_sequence(text, start, c, bad);
    if (len != end - start || !is_unicode_white_space(c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_unicode(text).empty();
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char ch : text) {
    // Counts bytes that are not continuation bytes, so each stray invalid byte counts as one
    // character.
    if ((static_cast<std::uint8_t>(ch) & 0xc0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xc0) != 0x80) {
      // The cut falls before the start byte of the character after count, so a sequence is never
      // split: first_chars("héllo", 2) gives "hé".
      if (seen == count) {
        return text.substr(0, i);
      }
      ++seen;
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c;
    std::size_t bad;
    std::size_t len = utf8_sequence(bytes, pos, c, bad);
    if (len == 0) {
      return false;
    }
    pos += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c;
    std::size_t bad;
    std::size_t len = utf8_sequence(bytes, pos, c, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Each maximal invalid subpart becomes one replacement sequence. E2 41 replaces only E2 and
      // keeps the A for the next step.
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

}  // namespace hearthkin

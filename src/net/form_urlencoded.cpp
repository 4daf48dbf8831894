/*
 * Encodes text byte by byte in one pass, so each byte of a multi-byte UTF-8 character gets its own
 * escape.
 */
#include "net/form_urlencoded.h"

namespace hearthkin {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                 byte == '_';
    if (plain) {
      out += ch;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // Byte 0xC3 gives "%C3": its high four bits, 12, pick C, and its low four, 3, pick 3.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace hearthkin

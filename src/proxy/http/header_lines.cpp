/*
 * Scans a request header's bytes for LF line endings without a CR and for folded lines, resuming
 * where the last call stopped so each byte is looked at once over the calls.
 */
#include "proxy/http/header_lines.h"

#include <cstring>

namespace hearthkin::proxy {

HeaderLineFault HeaderLineCheck::check(std::string_view header, bool complete) {
  while (checked_ < header.size()) {
    const void* found = std::memchr(header.data() + checked_, '\n', header.size() - checked_);
    if (found == nullptr) {
      checked_ = header.size();
      break;
    }
    auto at = static_cast<std::size_t>(static_cast<const char*>(found) - header.data());
    // An LF as the first held byte has no CR before it, so it counts as bare.
    if (at == 0 || header[at - 1] != '\r')
      return HeaderLineFault::bare_line_feed;
    if (at + 1 == header.size()) {
      // The header's last line break, or one whose next byte has not arrived yet.
      checked_ = complete ? header.size() : at;
      break;
    }
    // Folding shows only in the byte after the line break.
    if (header[at + 1] == ' ' || header[at + 1] == '\t')
      return HeaderLineFault::folded_line;
    checked_ = at + 1;
  }
  return HeaderLineFault::none;
}

}  // namespace hearthkin::proxy

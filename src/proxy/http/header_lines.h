#pragma once

#include <cstddef>
#include <string_view>

namespace hearthkin::proxy {

// Line faults of a request header that the HTTP parser does not answer by itself: it
// silently unfolds an obs-folded field line (a line break followed by a space or a tab),
// and with lines ended by a bare LF it waits for an end of header that never comes.
enum class HeaderLineFault { none, bare_line_feed, folded_line };

// Checks a header as its bytes arrive, each byte once over the calls for one header.
class HeaderLineCheck {
 public:
  // `header`: the header as far as it has arrived and is still held; `complete` when it
  // ends with the header's empty line.
  HeaderLineFault check(std::string_view header, bool complete);
  // The parser took the first `n` bytes of what was checked: whole lines, each with the
  // byte after it seen.
  void consumed(std::size_t n) { checked_ -= n < checked_ ? n : checked_; }
  void reset() { checked_ = 0; }

 private:
  std::size_t checked_ = 0;
};

}  // namespace hearthkin::proxy

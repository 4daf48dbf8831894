#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hearthkin::proxy {

// Faults of a chunked body's own lines (chunk-size lines and trailer lines) that the HTTP
// parser lets through or waits on: it takes any byte inside a quoted chunk extension,
// unfolds an obs-folded trailer line, and waits for ever on a last chunk or trailer
// section ended by bare LFs.
enum class ChunkLineFault {
  none,
  bad_line_ending,     // a bare LF, or a CR not followed by LF
  bad_chunk,           // a chunk size that is no hex number, or data not followed by CRLF
  control_in_chunk,    // a control character in a chunk-size line
  control_in_trailer,  // a control character in a trailer line
  folded_line,         // a trailer line that begins with a space or a tab
  too_long,            // chunk lines or trailers past max_chunk_line_bytes
};

// What may arrive between two chunks' data (the CRLF, a chunk-size line and its
// extensions) or after the last chunk (the trailers). The parser holds it whole, outside
// the body budget, and a trailer field past 64 KiB makes it throw: bounded as a header is.
inline constexpr std::size_t max_chunk_line_bytes = 16 * 1024;

// Checks a chunked body as its bytes arrive, each byte once over the calls for one body,
// following its chunk sizes so that chunk data is skipped unread. It stops at the end of
// the body: what follows belongs to the next request.
class ChunkLineCheck {
 public:
  // `held`: the body as far as it has arrived and the parser has not taken it.
  ChunkLineFault check(std::string_view held);
  // The parser took the first `n` bytes of what was checked.
  void consumed(std::size_t n) { checked_ -= n < checked_ ? n : checked_; }
  void reset() { *this = ChunkLineCheck{}; }

 private:
  enum class State {
    size_start,  // the first byte of a chunk-size line
    size,        // its hex digits
    extension,   // the rest of the line, up to its CR
    size_lf,     // after the line's CR
    data,        // `remaining_` bytes of chunk data
    data_cr,     // the CRLF after the data
    data_lf,
    trailer_start,  // the first byte of a trailer line, or of the body's last line
    trailer,        // the rest of a trailer line
    trailer_lf,     // after a trailer line's CR
    last_lf,        // after the body's last CR
    done,
  };

  ChunkLineFault step(char c);

  State state_ = State::size_start;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t checked_ = 0;
  std::size_t line_bytes_ = 0;  // since the last chunk data
};

}  // namespace hearthkin::proxy

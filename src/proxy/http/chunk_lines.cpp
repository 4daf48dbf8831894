/*
 * Checks the framing of a chunked body as its bytes arrive. check() resumes at `checked_` in the
 * held bytes. It jumps over chunk data by the count still owed and feeds every other byte to
 * step(). step() is a state machine over the chunk-size line, its extensions, the CRLF after the
 * data, the trailer lines and the final CRLF. The state carries over between calls, so consumed()
 * must follow each time the parser takes bytes, or `checked_` would point past the right byte.
 */
#include "proxy/http/chunk_lines.h"

#include <algorithm>
#include <limits>

namespace hearthkin::proxy {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A control character other than a tab; CR and LF are looked at before this.
bool control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

}  // namespace

ChunkLineFault ChunkLineCheck::check(std::string_view held) {
  // Stopping at done leaves the next request's bytes unchecked.
  while (checked_ < held.size() && state_ != State::done) {
    if (state_ == State::data) {
      // With 10 data bytes owed and 4 unchecked bytes held, 4 are skipped and 6 stay owed until
      // more arrive.
      auto skipped =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, held.size() - checked_));
      checked_ += skipped;
      remaining_ -= skipped;
      // Only framing bytes count toward the line limit, so it bounds what lies between two chunks'
      // data.
      line_bytes_ = 0;
      if (remaining_ == 0)
        state_ = State::data_cr;
      continue;
    }
    if (++line_bytes_ > max_chunk_line_bytes)
      return ChunkLineFault::too_long;
    if (ChunkLineFault fault = step(held[checked_]); fault != ChunkLineFault::none)
      return fault;
    ++checked_;
  }
  return ChunkLineFault::none;
}

ChunkLineFault ChunkLineCheck::step(char c) {
  switch (state_) {
    case State::size_start:
    case State::size: {
      int digit = hex_value(c);
      if (digit >= 0) {
        // A fifth shift would push bits out; a seventeenth hex digit after sixteen nonzero ones is
        // refused, not wrapped.
        if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
          return ChunkLineFault::bad_chunk;
        // "1a" goes 1, then 1 << 4 | 10 = 26.
        size_ = size_ << 4 | static_cast<std::uint64_t>(digit);
        state_ = State::size;
        return ChunkLineFault::none;
      }
      // A size line with no digit: a bare LF there is a line-ending fault, anything else a bad
      // size.
      if (state_ == State::size_start)
        return c == '\n' ? ChunkLineFault::bad_line_ending : ChunkLineFault::bad_chunk;
      state_ = State::extension;
      // The first non-digit is handled again as the start of the extension, where CR, LF and
      // control bytes are told apart.
      return step(c);
    }
    case State::extension:
      if (c == '\r')
        state_ = State::size_lf;
      else if (c == '\n')
        return ChunkLineFault::bad_line_ending;
      else if (control(c))
        return ChunkLineFault::control_in_chunk;
      return ChunkLineFault::none;
    case State::size_lf:
      if (c != '\n')
        return ChunkLineFault::bad_line_ending;
      remaining_ = size_;
      // Size 0 is the last chunk: trailers or the final empty line follow.
      state_ = size_ == 0 ? State::trailer_start : State::data;
      size_ = 0;
      return ChunkLineFault::none;
    case State::data_cr:
    case State::data_lf:
      if (c != (state_ == State::data_cr ? '\r' : '\n'))
        return ChunkLineFault::bad_chunk;
      state_ = state_ == State::data_cr ? State::data_lf : State::size_start;
      return ChunkLineFault::none;
    case State::trailer_start:
      if (c == '\r') {
        state_ = State::last_lf;
        return ChunkLineFault::none;
      }
      if (c == ' ' || c == '\t')
        return ChunkLineFault::folded_line;
      state_ = State::trailer;
      return step(c);
    case State::trailer:
      if (c == '\r')
        state_ = State::trailer_lf;
      else if (c == '\n')
        return ChunkLineFault::bad_line_ending;
      else if (control(c))
        return ChunkLineFault::control_in_trailer;
      return ChunkLineFault::none;
    case State::trailer_lf:
    case State::last_lf:
      if (c != '\n')
        return ChunkLineFault::bad_line_ending;
      // An empty line after the trailers ends the body; after a trailer line, another line may
      // follow.
      state_ = state_ == State::last_lf ? State::done : State::trailer_start;
      return ChunkLineFault::none;
    case State::data:
    case State::done:
      break;
  }
  return ChunkLineFault::none;
}

}  // namespace hearthkin::proxy

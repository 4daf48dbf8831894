/*
 * Copies a JSON message token by token into ReadableMessage::text. A value under a member of the
 * top-level "args" object becomes null when it is a string with a lone UTF-16 surrogate or a
 * number strtod turns into an infinity. The first such fault per argument key is recorded.
 * Everything outside "args", and args given as an array, is copied unchanged. Any token the
 * rewriter cannot read makes the whole rewrite fail, and the caller then parses the original text.
 */
#include "shell/bridge_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace hearthkin {

namespace {

// The reader message recorded beside the argument key in unreadable.
constexpr const char* kBadCodePoint = "invalid unicode code point";
constexpr const char* kOutOfRange = "number out of range";
// Deeper texts are left to the JSON reader as they are.
constexpr int kMaxDepth = 512;

// Single-use: at_ walks in_ forward and every accepted character is appended to *out_, so run is
// called once per instance.
class Rewriter {
 public:
  explicit Rewriter(std::string_view in) : in_(in) {}

  bool run(ReadableMessage& out) {
    out_ = &out;
    skip_blanks();
    if (!value(0, "")) {
      return false;
    }
    skip_blanks();
    // Whatever follows the top value is appended unchecked for the JSON reader to refuse. For
    // example, "{} x" stays "{} x" and the message is later refused as not a JSON object.
    out.text.append(in_.substr(at_));
    return true;
  }

 private:
  // `arg` is the member of "args" this value lies under, empty outside of one.
  bool value(int depth, const std::string& arg) {
    // Depth 0 is the whole message, depth 1 a top-level member's value, and depth 2 a member of
    // "args".
    if (depth > kMaxDepth || at_ >= in_.size()) {
      return false;
    }
    char c = in_[at_];
    if (c == '{' || c == '[') {
      return container(depth, arg, c == '{');
    }
    if (c == '"') {
      std::string ignored;
      return string(arg, ignored);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      return number(arg);
    }
    // Literals match by prefix only. "trueish" copies "true" and then fails at the next separator,
    // or is left in the text for the reader at top level.
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(at_, word.size()) == word) {
        copy(word.size());
        return true;
      }
    }
    return false;
  }

  bool container(int depth, const std::string& arg, bool object) {
    const char close = object ? '}' : ']';
    copy(1);
    skip_blanks();
    if (peek() == close) {
      copy(1);
      return true;
    }
    for (;;) {
      std::string member_arg = arg;
      if (object) {
        std::string key;
        if (peek() != '"' || !string("", key)) {
          return false;
        }
        skip_blanks();
        if (peek() != ':') {
          return false;
        }
        copy(1);
        skip_blanks();
        // At depth 1 under "args", the container is the args object itself, so its keys name
        // arguments. Deeper values inherit that key through arg.
        if (depth == 1 && in_args_) {
          member_arg = key;
        }
        if (depth == 0) {
          // Only the top object's member named "args" switches checking on. A key written with
          // escapes decodes differently and does not match.
          next_is_args_ = key == "args";
        }
      }
      bool was_args = in_args_;
      if (depth == 0) {
        // in_args_ is set for this member's value alone and restored below, so members after
        // "args" are copied unchecked.
        in_args_ = next_is_args_;
      }
      if (!value(depth + 1, member_arg)) {
        return false;
      }
      if (depth == 0) {
        in_args_ = was_args;
      }
      skip_blanks();
      if (peek() == ',') {
        copy(1);
        skip_blanks();
        continue;
      }
      if (peek() == close) {
        copy(1);
        return true;
      }
      return false;
    }
  }

  // Copies the string token, or writes null in its place when it holds a lone surrogate.
  // `decoded` gets the text for keys made only of plain characters and simple escapes.
  bool string(const std::string& arg, std::string& decoded) {
    std::size_t start = at_;
    std::size_t i = at_ + 1;
    bool lone = false;
    while (i < in_.size() && in_[i] != '"') {
      if (in_[i] != '\\') {
        decoded += in_[i++];
        continue;
      }
      // A backslash as the last character fails the rewrite.
      if (i + 1 >= in_.size()) {
        return false;
      }
      if (in_[i + 1] != 'u') {
        decoded += in_[i + 1];
        i += 2;
        continue;
      }
      long unit = hex4(i + 2);
      if (unit < 0) {
        return false;
      }
      i += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = in_.substr(i, 2) == "\\u" ? hex4(i + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 6;
        } else {
          lone = true;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        lone = true;
      }
      decoded += '?';
    }
    // A string with no closing quote fails the rewrite.
    if (i >= in_.size()) {
      return false;
    }
    at_ = i + 1;
    // Keys are read with an empty arg, and values outside "args" have one too, so a lone surrogate
    // in either is copied as it is.
    if (lone && !arg.empty()) {
      replace(arg, kBadCodePoint);
    } else {
      out_->text.append(in_.substr(start, at_ - start));
    }
    return true;
  }

  // Follows the JSON number grammar apart from leading zeros. "012" is copied and left for the
  // reader to refuse.
  bool number(const std::string& arg) {
    std::size_t start = at_;
    std::size_t i = at_;
    auto digits = [&] {
      std::size_t from = i;
      while (i < in_.size() && in_[i] >= '0' && in_[i] <= '9') {
        ++i;
      }
      return i > from;
    };
    // Safe without a bounds check: value only calls this with at_ inside the text.
    if (in_[i] == '-') {
      ++i;
    }
    if (!digits()) {
      return false;
    }
    if (i < in_.size() && in_[i] == '.') {
      ++i;
      if (!digits()) {
        return false;
      }
    }
    if (i < in_.size() && (in_[i] == 'e' || in_[i] == 'E')) {
      ++i;
      if (i < in_.size() && (in_[i] == '+' || in_[i] == '-')) {
        ++i;
      }
      if (!digits()) {
        return false;
      }
    }
    at_ = i;
    std::string token(in_.substr(start, i - start));
    errno = 0;
    double parsed = std::strtod(token.c_str(), nullptr);
    // "1e400" and "-1e400" both give an infinity and are replaced under an argument. "1e-400"
    // underflows to a finite value and is copied.
    if (std::isinf(parsed) && !arg.empty()) {
      replace(arg, kOutOfRange);
    } else {
      out_->text += token;
    }
    return true;
  }

  void replace(const std::string& arg, const char* message) {
    out_->text += "null";
    for (const auto& [key, text] : out_->unreadable) {
      if (key == arg) {
        return;  // the first fault under an argument is the one reported
      }
    }
    out_->unreadable.emplace_back(arg, message);
  }

  // Returns a value from 0 to 0xFFFF, or -1 when fewer than four characters remain or any of them
  // is not a hex digit.
  long hex4(std::size_t from) const {
    if (from + 4 > in_.size()) {
      return -1;
    }
    long v = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
      char c = in_[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // '\0' at the end matches no character the callers expect, so they fail.
  char peek() const { return at_ < in_.size() ? in_[at_] : '\0'; }
  void copy(std::size_t n) {
    out_->text.append(in_.substr(at_, n));
    at_ += n;
  }
  // The four JSON whitespace characters are copied, keeping the text otherwise identical.
  void skip_blanks() {
    std::size_t from = at_;
    while (at_ < in_.size() &&
           (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r')) {
      ++at_;
    }
    out_->text.append(in_.substr(from, at_ - from));
  }

  std::string_view in_;
  std::size_t at_ = 0;
  ReadableMessage* out_ = nullptr;
  bool in_args_ = false;
  bool next_is_args_ = false;
};

}  // namespace

std::optional<ReadableMessage> set_aside_unreadable_values(std::string_view text) {
  ReadableMessage out;
  Rewriter rewriter(text);
  // On failure the partly written text is dropped.
  if (!rewriter.run(out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace hearthkin

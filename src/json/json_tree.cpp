/*
 * Parses JSON text into a tree of JsonNode values that keeps byte offsets, and builds the same
 * tree from an already-parsed nlohmann value. TreeParser walks the text once with a single cursor;
 * each value call branches on the first byte into word, number, string_token, array or object. The
 * first syntax failure is kept and every caller then returns false, leaving the partly read values
 * in the tree. Text problems that only matter when a value is used are stored on the node instead
 * of stopping the scan. describe_json_node names a node's value for messages.
 */
#include "json/json_tree.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/json_describe.h"
#include "core/unicode_text.h"

namespace hearthkin {

// The final return covers only a code value outside the listed enumerators, since each enumerator
// has its own case.
std::string_view syntax_message(JsonSyntaxCode code) {
  switch (code) {
    case JsonSyntaxCode::EofWhileParsingList:
      return "EOF while parsing a list";
    case JsonSyntaxCode::EofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonSyntaxCode::EofWhileParsingString:
      return "EOF while parsing a string";
    case JsonSyntaxCode::EofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonSyntaxCode::ExpectedColon:
      return "expected `:`";
    case JsonSyntaxCode::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonSyntaxCode::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonSyntaxCode::ExpectedSomeIdent:
      return "expected ident";
    case JsonSyntaxCode::ExpectedSomeValue:
      return "expected value";
    case JsonSyntaxCode::InvalidEscape:
      return "invalid escape";
    case JsonSyntaxCode::InvalidNumber:
      return "invalid number";
    case JsonSyntaxCode::NumberOutOfRange:
      return "number out of range";
    case JsonSyntaxCode::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonSyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntaxCode::KeyMustBeAString:
      return "key must be a string";
    case JsonSyntaxCode::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case JsonSyntaxCode::TrailingComma:
      return "trailing comma";
    case JsonSyntaxCode::TrailingCharacters:
      return "trailing characters";
    case JsonSyntaxCode::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonSyntaxCode::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "syntax error";
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range; U+00E9 gives 0xC3 (0xC0 |
// 0xE9 >> 6) then 0xA9 (0x80 | 0x29). Surrogate values never reach it, because unicode_escape
// holds them back.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Recursive descent over the text. Every failure records the first syntax error and
// unwinds, leaving the containers it was inside marked incomplete. Error places follow one
// rule: a byte that was looked at but not taken counts as taken (`peek`), a byte that was
// taken and found wrong is reported where it stands (`here`).
class TreeParser {
 public:
  // Keeps only a view of the text, so the text has to outlive run().
  explicit TreeParser(std::string_view text) : s_(text) {}

  // A failed root skips the trailing check, so the error stays the one found inside the value;
  // after a complete root, any byte that is not JSON white space fails as trailing characters.
  JsonDocument run() {
    JsonDocument doc;
    skip_white_space();
    if (value(doc.root, 0)) {
      skip_white_space();
      if (!at_end()) {
        fail(JsonSyntaxCode::TrailingCharacters, peek());
      }
    }
    doc.error = error_;
    return doc;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // With "[1 x", the cursor stops on x at 3 and the error counts 4 bytes, column 4.
  std::size_t peek() const { return std::min(s_.size(), i_ + 1); }

  // Records the failure only if none is recorded yet, and returns false so each failing path can
  // end with return fail(...).
  bool fail(JsonSyntaxCode code, std::size_t consumed) {
    if (!error_) {
      error_ = JsonSyntaxError{code, consumed};
    }
    return false;
  }

  // Only the four JSON white-space bytes count; Unicode White_Space such as U+3000 is an
  // unexpected byte here.
  void skip_white_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // `depth`: the number of containers around `out`.
  bool value(JsonNode& out, int depth) {
    // start and the Broken kind are set before anything is read, so a failed scalar stays Broken
    // and broken_as tells what it began. Containers set their own kind on entry and stay Array or
    // Object with complete false. end is written only at the switch's end, so the early returns
    // leave it unchanged.
    out.start = i_;
    out.kind = JsonKind::Broken;
    if (at_end()) {
      return fail(JsonSyntaxCode::EofWhileParsingValue, s_.size());
    }
    bool ok = false;
    switch (s_[i_]) {
      case 'n':
        out.broken_as = JsonKind::Null;
        ok = word("null");
        if (ok)
          out.kind = JsonKind::Null;
        break;
      case 't':
        out.broken_as = JsonKind::Boolean;
        ok = word("true");
        if (ok) {
          out.kind = JsonKind::Boolean;
          out.boolean = true;
        }
        break;
      case 'f':
        out.broken_as = JsonKind::Boolean;
        ok = word("false");
        if (ok)
          out.kind = JsonKind::Boolean;
        break;
      case '"':
        out.broken_as = JsonKind::String;
        ok = string_token(out.text, out.problem);
        if (ok)
          out.kind = JsonKind::String;
        break;
      case '[':
      case '{':
        out.broken_as = s_[i_] == '[' ? JsonKind::Array : JsonKind::Object;
        // The check comes before the container is entered. The root is at depth 0, so 127 nested
        // containers parse and a 128th fails with its bracket counted as taken, keeping kind
        // Broken.
        if (depth >= kJsonMaxDepth) {
          return fail(JsonSyntaxCode::RecursionLimitExceeded, peek());
        }
        ok = s_[i_] == '[' ? array(out, depth) : object(out, depth);
        break;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) {
          out.broken_as = JsonKind::Integer;
          ok = number(out);
        } else {
          return fail(JsonSyntaxCode::ExpectedSomeValue, peek());
        }
    }
    out.end = i_;
    return ok;
  }

  // The switch already matched the first letter, so the cursor steps over it and compares the
  // rest. "nulx" fails as expected ident at 4, after taking x. Nothing checks what follows, so
  // "nullx" reads null and fails later at x.
  bool word(std::string_view expected) {
    ++i_;
    for (std::size_t k = 1; k < expected.size(); ++k) {
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingValue, s_.size());
      }
      char c = s_[i_++];
      if (c != expected[k]) {
        return fail(JsonSyntaxCode::ExpectedSomeIdent, i_);
      }
    }
    return true;
  }

  // Follows the JSON number grammar: an optional minus, then 0 or a digit run, an optional
  // fraction and an optional exponent. Integers keep their digits as text with no range limit; a
  // fraction or exponent makes a double.
  bool number(JsonNode& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (at_end()) {
      return fail(JsonSyntaxCode::EofWhileParsingValue, i_);
    }
    const std::size_t digits_start = i_;
    char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) {
        // "01" fails with its second digit counted as taken.
        return fail(JsonSyntaxCode::InvalidNumber, peek());
      }
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(s_[i_]))
        ++i_;
    } else {
      return fail(JsonSyntaxCode::InvalidNumber, i_);
    }
    const std::size_t digits_end = i_;
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingValue, peek());
      }
      if (!is_digit(s_[i_])) {
        return fail(JsonSyntaxCode::InvalidNumber, peek());
      }
      while (!at_end() && is_digit(s_[i_]))
        ++i_;
      is_float = true;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-'))
        ++i_;
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingValue, i_);
      }
      if (!is_digit(s_[i_++])) {
        return fail(JsonSyntaxCode::InvalidNumber, i_);
      }
      while (!at_end() && is_digit(s_[i_]))
        ++i_;
      is_float = true;
    }
    if (!is_float) {
      out.kind = JsonKind::Integer;
      // Only the integer digits are stored, without the sign or leading zeros; "-0" keeps "0" and
      // is not negative.
      out.digits = std::string(s_.substr(digits_start, digits_end - digits_start));
      out.negative = negative && out.digits != "0";
      return true;
    }
    out.kind = JsonKind::Float;
    std::string_view literal = s_.substr(start, i_ - start);
    // The literal passed in includes the minus sign, so the double already carries it.
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out.number);
    // On result_out_of_range, from_chars leaves the target unchanged, so it is set here. Overflow
    // becomes a signed infinity with a NumberOutOfRange problem at the number's end. Underflow
    // becomes a signed zero with no problem.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(literal) > 0) {
        out.number = negative ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
        // Skipped numbers need no range; a used one fails where it ends.
        out.problem = JsonSyntaxError{JsonSyntaxCode::NumberOutOfRange, i_};
      } else {
        out.number = negative ? -0.0 : 0.0;
      }
    }
    return true;
  }

  // Roughly the decimal exponent of a number literal: > 0 means too large, not too small.
  static long magnitude_exponent(std::string_view literal) {
    // int_digits minus the position of the first non-zero mantissa digit, plus one and the
    // exponent, is the decimal exponent plus one. "1e400" gives 1 - 1 + 1 + 400 = 401, too large.
    // "0.001e-400" gives 1 - 4 + 1 - 400 = -402, too small. "123.4" gives 3.
    long position = 0;
    long first_significant = 0;
    bool seen_significant = false;
    bool after_point = false;
    std::size_t k = 0;
    if (k < literal.size() && literal[k] == '-')
      ++k;
    long int_digits = 0;
    for (; k < literal.size() && literal[k] != 'e' && literal[k] != 'E'; ++k) {
      if (literal[k] == '.') {
        after_point = true;
        continue;
      }
      if (!after_point)
        ++int_digits;
      ++position;
      if (!seen_significant && literal[k] != '0') {
        seen_significant = true;
        first_significant = position;
      }
    }
    // An all-zero mantissa returns 0 and is never treated as too large.
    if (!seen_significant)
      return 0;
    long exponent = 0;
    if (k < literal.size()) {
      ++k;
      bool negative_exp = false;
      if (k < literal.size() && (literal[k] == '+' || literal[k] == '-')) {
        negative_exp = literal[k] == '-';
        ++k;
      }
      for (; k < literal.size(); ++k) {
        // These are only digits, because number() has checked the exponent; the running value is
        // capped at one billion.
        exponent = std::min(exponent * 10 + (literal[k] - '0'), 1'000'000'000L);
      }
      if (negative_exp)
        exponent = -exponent;
    }
    return int_digits - first_significant + 1 + exponent;
  }

  // Like fail, but fills a value's own problem slot without stopping the scan; the first problem
  // in a string wins.
  void note(std::optional<JsonSyntaxError>& problem, JsonSyntaxCode code, std::size_t consumed) {
    if (!problem) {
      problem = JsonSyntaxError{code, consumed};
    }
  }

  // Four hex digits at `at`, or -1.
  int hex4(std::size_t at) const {
    // The caller ensures four bytes exist at `at`; any non-hex byte gives -1.
    int value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(s_[at + k]);
      if (h < 0)
        return -1;
      value = value * 16 + h;
    }
    return value;
  }

  // At the opening quotation mark. Text problems that only matter when the string is used
  // (not UTF-8, unpaired surrogate escapes) go into `problem`; the scan goes on past them.
  bool string_token(std::string& out, std::optional<JsonSyntaxError>& problem) {
    // Decodes into out after the opening quote. Bytes of 0x80 and above are copied unchanged, so
    // UTF-8 is checked only once the whole string is read.
    ++i_;
    for (;;) {
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingString, s_.size());
      }
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) {
          return fail(JsonSyntaxCode::EofWhileParsingString, s_.size());
        }
        const char e = s_[i_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out.push_back(e);
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!unicode_escape(out, problem))
              return false;
            break;
          default:
            return fail(JsonSyntaxCode::InvalidEscape, i_);
        }
        continue;
      }
      // A raw control byte is looked at but not taken, so its place counts it, as with peek.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail(JsonSyntaxCode::ControlCharacterWhileParsingString, i_ + 1);
      }
      out.push_back(c);
      ++i_;
    }
    // Decoded escapes only add valid UTF-8, so invalid text comes from raw bytes. It is placed
    // after the closing quote unless a surrogate problem was noted first.
    if (!problem && !is_valid_utf8(out)) {
      problem = JsonSyntaxError{JsonSyntaxCode::InvalidUnicodeCodePoint, i_};
    }
    return true;
  }

  // Just after "\u".
  bool unicode_escape(std::string& out, std::optional<JsonSyntaxError>& problem) {
    // With fewer than four bytes left, the cursor jumps to the end, so the string fails as
    // unterminated rather than as a bad escape.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail(JsonSyntaxCode::EofWhileParsingString, s_.size());
    }
    const int n = hex4(i_);
    i_ += 4;
    if (n < 0) {
      return fail(JsonSyntaxCode::InvalidEscape, i_);
    }
    // A trailing surrogate with no leading half is dropped from the text and noted, and the scan
    // goes on.
    if (n >= 0xdc00 && n <= 0xdfff) {
      note(problem, JsonSyntaxCode::LoneLeadingSurrogateInHexEscape, i_);
      return true;
    }
    if (n < 0xd800 || n > 0xdbff) {
      append_utf8(out, static_cast<std::uint32_t>(n));
      return true;
    }
    // A leading surrogate takes its trailing half from a directly following "\uXXXX";
    // anything else is scanned on as ordinary string content.
    const std::size_t left = s_.size() - i_;
    if (left == 0) {
      return true;
    }
    if (s_[i_] != '\\') {
      // Any other following byte leaves the leading surrogate dropped; the problem counts that
      // byte as taken.
      note(problem, JsonSyntaxCode::UnexpectedEndOfHexEscape, i_ + 1);
      return true;
    }
    if (left < 2) {
      return true;
    }
    if (s_[i_ + 1] != 'u') {
      // A different escape such as \n is noted at its letter, then decoded normally by the string
      // loop.
      note(problem, JsonSyntaxCode::UnexpectedEndOfHexEscape, i_ + 2);
      return true;
    }
    if (left < 6) {
      return true;
    }
    const int n2 = hex4(i_ + 2);
    if (n2 < 0) {
      return true;
    }
    // A second escape that is not a trailing surrogate is noted past its digits. The cursor stays
    // before it, so the loop decodes it as its own escape.
    if (n2 < 0xdc00 || n2 > 0xdfff) {
      note(problem, JsonSyntaxCode::LoneLeadingSurrogateInHexEscape, i_ + 6);
      return true;
    }
    i_ += 6;
    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(n) - 0xd800) << 10) +
                         (static_cast<std::uint32_t>(n2) - 0xdc00));
    return true;
  }

  // complete is set only where the closing bracket is taken, so every failure leaves the array
  // unfinished.
  bool array(JsonNode& out, int depth) {
    out.kind = JsonKind::Array;
    out.complete = false;
    ++i_;
    skip_white_space();
    if (at_end()) {
      return fail(JsonSyntaxCode::EofWhileParsingList, s_.size());
    }
    if (s_[i_] == ']') {
      ++i_;
      out.complete = true;
      return true;
    }
    for (;;) {
      // The item is added before parsing so a failing item stays as the last child. The reference
      // holds because only the child's own vectors grow while it is parsed.
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) {
        return false;
      }
      skip_white_space();
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingList, s_.size());
      }
      if (s_[i_] == ']') {
        ++i_;
        out.complete = true;
        return true;
      }
      if (s_[i_] != ',') {
        return fail(JsonSyntaxCode::ExpectedListCommaOrEnd, peek());
      }
      ++i_;
      skip_white_space();
      // End of text after a comma loops on, adds an empty item, and lets value fail with end of
      // value at the text size.
      if (!at_end() && s_[i_] == ']') {
        return fail(JsonSyntaxCode::TrailingComma, peek());
      }
    }
  }

  // Members keep the text's order and its duplicate keys, since keys are never compared with each
  // other.
  bool object(JsonNode& out, int depth) {
    out.kind = JsonKind::Object;
    out.complete = false;
    ++i_;
    skip_white_space();
    if (at_end()) {
      return fail(JsonSyntaxCode::EofWhileParsingObject, s_.size());
    }
    if (s_[i_] == '}') {
      ++i_;
      out.complete = true;
      return true;
    }
    if (s_[i_] != '"') {
      return fail(JsonSyntaxCode::KeyMustBeAString, peek());
    }
    for (;;) {
      JsonMember member;
      const bool key_ok = string_token(member.key, member.key_problem);
      member.key_end = i_;
      if (!key_ok) {
        // A key with an unusable text fails on that text when it is read.
        if (member.key_problem)
          out.members.push_back(std::move(member));
        return false;
      }
      skip_white_space();
      member.after_key = i_;
      // A key with no value is still added, with value null, so the tree ends at the key the text
      // stops after.
      if (at_end()) {
        out.members.push_back(std::move(member));
        return fail(JsonSyntaxCode::EofWhileParsingObject, s_.size());
      }
      if (s_[i_] != ':') {
        out.members.push_back(std::move(member));
        return fail(JsonSyntaxCode::ExpectedColon, peek());
      }
      ++i_;
      skip_white_space();
      // The member is added before its value is parsed so a failed value stays in the tree. added
      // stays valid because this object's members do not grow while the child is parsed.
      member.value = std::make_unique<JsonNode>();
      out.members.push_back(std::move(member));
      JsonMember& added = out.members.back();
      if (!value(*added.value, depth + 1)) {
        return false;
      }
      skip_white_space();
      added.after_value = i_;
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingObject, s_.size());
      }
      if (s_[i_] == '}') {
        ++i_;
        out.complete = true;
        return true;
      }
      if (s_[i_] != ',') {
        return fail(JsonSyntaxCode::ExpectedObjectCommaOrEnd, peek());
      }
      ++i_;
      skip_white_space();
      // Unlike arrays, end of text after a comma fails here with end of value and adds no empty
      // member.
      if (at_end()) {
        return fail(JsonSyntaxCode::EofWhileParsingValue, s_.size());
      }
      if (s_[i_] == '}') {
        return fail(JsonSyntaxCode::TrailingComma, peek());
      }
      if (s_[i_] != '"') {
        return fail(JsonSyntaxCode::KeyMustBeAString, peek());
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<JsonSyntaxError> error_;
};

// Values are only read as deep as their records go; below this depth a container keeps
// its kind but not its content, so a deep value cannot exhaust the stack.
constexpr int kValueCopyDepth = 64;

// Copies a parsed value with no offsets, complete containers and no problems; members keep the
// value's own order.
JsonNode node_from_value(const nlohmann::ordered_json& value, int depth) {
  using Type = nlohmann::detail::value_t;
  JsonNode node;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      node.kind = JsonKind::Null;
      break;
    case Type::boolean:
      node.kind = JsonKind::Boolean;
      node.boolean = value.get<bool>();
      break;
    case Type::number_integer: {
      const std::int64_t n = value.get<std::int64_t>();
      node.kind = JsonKind::Integer;
      node.negative = n < 0;
      // The magnitude is computed in unsigned form as -(n + 1) + 1, so the smallest int64 does not
      // overflow: -9223372036854775808 gives 9223372036854775807 + 1.
      const std::uint64_t magnitude =
          n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
      node.digits = std::to_string(magnitude);
      break;
    }
    case Type::number_unsigned:
      node.kind = JsonKind::Integer;
      node.digits = std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      node.kind = JsonKind::Float;
      node.number = value.get<double>();
      break;
    case Type::string:
      node.kind = JsonKind::String;
      node.text = value.get_ref<const std::string&>();
      break;
    case Type::array:
    // Binary data becomes an Array with no items, since is_array() is false for it.
    case Type::binary:
      node.kind = JsonKind::Array;
      if (value.is_array() && depth < kValueCopyDepth) {
        node.items.reserve(value.size());
        for (const auto& item : value) {
          node.items.push_back(node_from_value(item, depth + 1));
        }
      }
      break;
    case Type::object:
      node.kind = JsonKind::Object;
      if (depth < kValueCopyDepth) {
        node.members.reserve(value.size());
        for (const auto& [key, item] : value.items()) {
          JsonMember member;
          member.key = key;
          member.value = std::make_unique<JsonNode>(node_from_value(item, depth + 1));
          node.members.push_back(std::move(member));
        }
      }
      break;
  }
  return node;
}

}  // namespace

// Each call uses a fresh parser, so no cursor or error carries over between texts.
JsonDocument parse_json_document(std::string_view text) {
  return TreeParser(text).run();
}

JsonNode json_node_from_value(const nlohmann::ordered_json& value) {
  return node_from_value(value, 0);
}

// Builds an nlohmann value of the same kind and hands it to describe_json_value. Containers go in
// empty, so only their kind counts, and a Broken node is named "value".
std::string describe_json_node(const JsonNode& node) {
  using Json = nlohmann::ordered_json;
  switch (node.kind) {
    case JsonKind::Null:
      return describe_json_value(Json(nullptr));
    case JsonKind::Boolean:
      return describe_json_value(Json(node.boolean));
    case JsonKind::Integer: {
      // A positive value that fits goes in unsigned, and a negative one down to -2^63 as int64,
      // where 0 - magnitude wraps 2^63 to the smallest int64. A larger one, such as
      // 20000000000000000000, is described from its digit text.
      std::uint64_t magnitude = 0;
      auto [ptr, ec] =
          std::from_chars(node.digits.data(), node.digits.data() + node.digits.size(), magnitude);
      if (ec == std::errc{}) {
        if (!node.negative) {
          return describe_json_value(Json(magnitude));
        }
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return describe_json_value(Json(static_cast<std::int64_t>(0 - magnitude)));
        }
      }
      return describe_integer_text((node.negative ? "-" : "") + node.digits);
    }
    case JsonKind::Float:
      return describe_json_value(Json(node.number));
    case JsonKind::String:
      return describe_json_value(Json(node.text));
    case JsonKind::Array:
      return describe_json_value(Json::array());
    case JsonKind::Object:
      return describe_json_value(Json::object());
    case JsonKind::Broken:
      break;
  }
  return "value";
}

}  // namespace hearthkin

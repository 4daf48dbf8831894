/*
 * Builds the pieces of type-mismatch messages: a float in shortest round-trip form, an integer
 * wrapped in backticks, and a string quoted with escapes. The float is first printed in scientific
 * form by std::to_chars, then its digits and exponent are laid out again in fixed or exponent
 * form.
 */
#include "core/json_describe.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace hearthkin {

std::string format_float_for_message(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+02": split sign, digits and exponent.
  bool negative = !sci.empty() && sci[0] == '-';
  std::string body = negative ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mantissa = body.substr(0, epos);
  int exponent = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.')
      digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  int n = static_cast<int>(digits.size());
  // Fixed form covers exponents -5..15. 123.45 gives digits 12345 and exponent 2, hence "123.45".
  // 100.0 gives digits 1, hence "100.0". 0.001 gives "0.001".
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    // Outside that range the exponent has no sign or zero padding: 1e16 gives "1e16", and 1.5e-7
    // gives "1.5e-7".
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

std::string describe_integer_text(std::string_view decimal) {
  std::string out = "integer `";
  out += decimal;
  out += '`';
  return out;
}

std::string quote_for_message(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace hearthkin

/*
 * Writes a chat request as compact JSON by hand, appending each member to one string; floats get
 * their own writer so a finite temperature is written in its shortest form.
 */
#include "chat/chat_records.h"

#include <charconv>
#include <cmath>

#include "json/json_writer.h"

namespace hearthkin {

namespace {

// Shortest round-trip form of the 32-bit value, written like a JSON float ("1.0", "1e-7").
void append_json_float(std::string& out, float value) {
  // NaN and infinities have no JSON form, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
  const std::size_t e = digits.find('e');
  if (e == std::string_view::npos) {
    out += digits;
    // A whole value like 1.0f prints as "1", so ".0" keeps it looking like a float.
    if (digits.find('.') == std::string_view::npos) {
      out += ".0";
    }
    return;
  }
  // The exponent is rewritten without '+' and leading zeros: "1e-07" becomes "1e-7" and "1e+20"
  // becomes "1e20"; at least one digit is kept.
  out += digits.substr(0, e + 1);
  std::size_t pos = e + 1;
  if (digits[pos] == '+') {
    ++pos;
  } else if (digits[pos] == '-') {
    out += '-';
    ++pos;
  }
  while (pos + 1 < digits.size() && digits[pos] == '0') {
    ++pos;
  }
  out += digits.substr(pos);
}

}  // namespace

std::string chat_request_json(const ChatCompletionsRequest& request) {
  std::string out = "{\"model\":";
  append_json_string(out, request.model);
  out += ",\"messages\":[";
  bool first = true;
  for (const ChatMessage& message : request.messages) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += "{\"role\":";
    append_json_string(out, message.role);
    out += ",\"content\":";
    append_json_string(out, message.content);
    out += '}';
  }
  out += ']';
  if (request.temperature) {
    out += ",\"temperature\":";
    append_json_float(out, *request.temperature);
  }
  out += '}';
  return out;
}

}  // namespace hearthkin

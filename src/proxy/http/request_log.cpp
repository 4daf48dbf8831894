/*
 * Renders one answered request as a single text line on stderr. log_request stamps the wall-clock
 * time, request_log_line joins the fields with single spaces, and log_escaped makes each outside
 * field printable and bounded, so no field can split the line or flood the log.
 */
#include "proxy/http/request_log.h"

#include <cstddef>
#include <cstdio>

#include "proxy/core/log_line.h"

namespace hearthkin::proxy {
namespace {

// Enough of a path to tell requests apart without letting one request fill the log.
constexpr std::size_t max_logged_bytes = 200;

}  // namespace

std::string log_escaped(std::string_view text) {
  if (text.empty())
    return "-";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Truncation comes before escaping, so one field can still grow to four times 200 bytes: 200
  // control bytes become 800 characters.
  for (char c : text.substr(0, max_logged_bytes)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x21 || byte > 0x7e) {
      out += "\\x";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string request_log_line(std::string_view time, std::string_view client,
                             std::string_view method, std::string_view path, int status,
                             long long ms, std::string_view account_id) {
  return std::string(time) + " " + log_escaped(client) + " " + log_escaped(method) + " " +
         log_escaped(path) + " " + std::to_string(status) + " " + std::to_string(ms) + "ms " +
         log_escaped(account_id) + "\n";
}

void log_request(std::string_view client, std::string_view method, std::string_view path,
                 int status, long long ms, std::string_view account_id) {
  std::string line = request_log_line(log_time(std::chrono::system_clock::now()), client, method,
                                      path, status, ms, account_id);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace hearthkin::proxy

/*
 * Writes one line to stderr for each answered request: the time (or "-" when it cannot be formed),
 * the client, method, path, status, milliseconds followed by "ms", and the account id or "-".
 * Every field from outside passes through printable first.
 */
#include "proxy/request_log.h"

#include <cstdio>
#include <string>

#include "core/time_text.h"

namespace hearthkin::proxy {
namespace {

// Paths come from outside: keep the line one line of printable text.
std::string printable(std::string_view text) {
  std::string out;
  // Each field is cut to 200 bytes, and controls, space and DEL become '?', so the single spaces
  // between fields stay unambiguous. For example, "a b\n" becomes "a?b?".
  for (char c : text.substr(0, 200))
    out.push_back(static_cast<unsigned char>(c) < 0x21 || c == 0x7f ? '?' : c);
  return out;
}

}  // namespace

void log_request(std::string_view client, std::string_view method, std::string_view path,
                 int status, long long ms, std::string_view account_id) {
  auto now = rfc3339_utc_now();
  std::string line = (now ? *now : std::string("-")) + " " + printable(client) + " " +
                     printable(method) + " " + printable(path) + " " + std::to_string(status) +
                     " " + std::to_string(ms) + "ms " +
                     (account_id.empty() ? std::string("-") : printable(account_id)) + "\n";
  // The whole line goes out in a single write.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace hearthkin::proxy

#pragma once

#include <string>
#include <string_view>

namespace hearthkin::proxy {

// Outside text as printable ASCII that reads back unambiguously: every byte outside
// 0x21-0x7e becomes \xNN (two lower-case hex digits) and the backslash becomes \\. At most
// the first 200 bytes are kept; an empty text is written as "-".
std::string log_escaped(std::string_view text);

// The line log_request writes, after `time`: client address, method, path, status,
// milliseconds and the caller's account id ("-" when none), each field escaped.
std::string request_log_line(std::string_view time, std::string_view client,
                             std::string_view method, std::string_view path, int status,
                             long long ms, std::string_view account_id);

// One line on stderr per answered request. Nothing else of a request is written.
void log_request(std::string_view client, std::string_view method, std::string_view path,
                 int status, long long ms, std::string_view account_id);

}  // namespace hearthkin::proxy

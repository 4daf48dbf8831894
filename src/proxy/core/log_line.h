#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hearthkin::proxy {

// The time every log line starts with: RFC 3339 in UTC to the millisecond, the same width
// on every line ("2024-10-04T09:30:00.250Z"), so that lines sort and line up by time.
std::string log_time(std::chrono::system_clock::time_point when);

// A line of the service's own: "TIME hearthkin-proxy: MESSAGE\n". Line breaks and other
// control characters in the message become blanks, so that it stays one line.
std::string log_line(std::chrono::system_clock::time_point when, std::string_view message);

// Writes log_line(now, message) on stderr in one call, so that lines of several threads
// never interleave.
void write_log(std::string_view message);

}  // namespace hearthkin::proxy

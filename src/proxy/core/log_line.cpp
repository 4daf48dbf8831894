/*
 * Formats log lines as a fixed-width UTC time, the service tag and the message flattened to one
 * line, and writes each line on stderr.
 */
#include "proxy/core/log_line.h"

#include <cstdio>

namespace hearthkin::proxy {

std::string log_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(when.time_since_epoch());
  // The milliseconds since the epoch split into whole days, which give the date, and the rest of
  // that day, which gives the clock time.
  auto days = floor<std::chrono::days>(ms);
  year_month_day date{sys_days{days}};
  hh_mm_ss<milliseconds> time{ms - days};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

std::string log_line(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line = log_time(when) + " hearthkin-proxy: ";
  std::size_t start = line.size();
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole.
    line.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  // Only the message's trailing blanks are trimmed, so the prefix's own space survives an empty
  // message.
  while (line.size() > start && line.back() == ' ')
    line.pop_back();
  line.push_back('\n');
  return line;
}

void write_log(std::string_view message) {
  std::string line = log_line(std::chrono::system_clock::now(), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace hearthkin::proxy

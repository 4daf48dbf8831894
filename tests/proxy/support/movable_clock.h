#pragma once

// The service's clock in the tests' build of the program (hearthkin-proxy-movable-clock):
// a file the program reads at every use (support/movable_service_clock.cpp). A rule in time
// is tested on this clock, not on how long the machine happens to take.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace hearthkin::proxy::testing {

// Unix seconds of a UTC date and time.
inline std::int64_t utc_seconds(int year, int month, int day, int hour, int minute,
                                int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&t));
}

class MovableClock {
 public:
  explicit MovableClock(std::filesystem::path file) : file_(std::move(file)) {}

  // The build of the program that reads this clock, and what points it here.
  static std::string binary() { return HEARTHKIN_PROXY_MOVABLE_CLOCK_BINARY; }
  std::string environment() const {
    return "HEARTHKIN_PROXY_TEST_CLOCK_SHIFT_FILE=" + file_.string();
  }

  // Puts the service's clock at `at` (Unix seconds), from where it goes on as usual.
  void set(std::int64_t at) const {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    write(std::to_string(at - now));
  }
  // Stops the service's clock at `at`: however long the machine takes for the work, the
  // service sees it all happen in that second.
  void stop_at(std::int64_t at) const { write("at " + std::to_string(at)); }

 private:
  // Moved into place whole, so the service never reads half a line.
  void write(const std::string& text) const {
    std::filesystem::path next = file_.string() + ".next";
    std::ofstream(next) << text << "\n";
    std::filesystem::rename(next, file_);
  }

  std::filesystem::path file_;
};

}  // namespace hearthkin::proxy::testing

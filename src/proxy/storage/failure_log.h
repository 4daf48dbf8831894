#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace hearthkin::proxy {

// Log lines for failures that may come many times a second (a database that went away
// fails every request): one timestamped line for the first failure of a kind; its
// repeats over the next `window` are only counted, and the count goes out with the next
// line of that kind, written at a failure or a success once the window is over, or at
// the end.
class FailureLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Write = std::function<void(const std::string& line)>;

  static constexpr std::chrono::seconds default_window{10};

  explicit FailureLog(Write write = {}, Clock clock = std::chrono::system_clock::now,
                      std::chrono::seconds window = default_window);
  // Writes the repeats still counted.
  ~FailureLog();
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // `kind` names the failure ("storage unavailable"); `detail` is the latest message,
  // written on one line whatever it holds.
  void failed(std::string_view kind, std::string_view detail);
  // Cheap unless repeats are waiting to be written.
  void succeeded();

 private:
  struct Entry {
    std::chrono::system_clock::time_point last_line;
    std::int64_t repeats = 0;
    std::string detail;
  };

  // Writes the line of `kind` with its counted repeats; with the lock held.
  void write_line(const std::string& kind, Entry& entry, std::chrono::system_clock::time_point now);
  void flush_due(std::chrono::system_clock::time_point now, bool all);

  Write write_;
  Clock clock_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<bool> repeats_waiting_ = false;
};

// A failure's message as one line of printable text: line breaks and other control
// characters become blanks, runs of blanks one.
std::string one_line(std::string_view text);

}  // namespace hearthkin::proxy

#include "proxy/storage/failure_log.h"

#include <cstdio>

#include "proxy/core/log_line.h"

namespace hearthkin::proxy {

FailureLog::FailureLog(Write write, Clock clock, std::chrono::seconds window)
    : write_(std::move(write)), clock_(std::move(clock)), window_(window) {
  if (!write_) {
    write_ = [](const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  }
}

FailureLog::~FailureLog() {
  std::lock_guard hold(mutex_);
  flush_due(clock_(), true);
}

void FailureLog::failed(std::string_view kind, std::string_view detail) {
  auto now = clock_();
  std::lock_guard hold(mutex_);
  auto found = entries_.find(kind);
  if (found == entries_.end())
    found = entries_.emplace(std::string(kind), Entry{}).first;
  Entry& entry = found->second;
  entry.detail = one_line(detail);
  bool lined = entry.last_line != std::chrono::system_clock::time_point{};
  if (lined && now - entry.last_line < window_) {
    ++entry.repeats;
    repeats_waiting_ = true;
    return;
  }
  write_line(found->first, entry, now);
}

void FailureLog::succeeded() {
  if (!repeats_waiting_.load(std::memory_order_relaxed))
    return;
  auto now = clock_();
  std::lock_guard hold(mutex_);
  flush_due(now, false);
}

void FailureLog::flush_due(std::chrono::system_clock::time_point now, bool all) {
  bool waiting = false;
  for (auto& [kind, entry] : entries_) {
    if (entry.repeats == 0)
      continue;
    if (all || now - entry.last_line >= window_)
      write_line(kind, entry, now);
    else
      waiting = true;
  }
  repeats_waiting_ = waiting;
}

void FailureLog::write_line(const std::string& kind, Entry& entry,
                            std::chrono::system_clock::time_point now) {
  std::string message = kind;
  if (entry.repeats > 0) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_line).count();
    message += " (" + std::to_string(entry.repeats) + " more in the last " +
               std::to_string(seconds) + " s)";
  }
  message += ": " + entry.detail;
  write_(log_line(now, message));
  entry.last_line = now;
  entry.repeats = 0;
}

std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      blank = true;
      continue;
    }
    if (blank && !out.empty())
      out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace hearthkin::proxy

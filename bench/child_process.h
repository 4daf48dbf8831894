#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace hearthkin::bench {

// A program started for the benchmark, its stderr read through a pipe. Until
// `keep_draining` the caller reads lines from it; after that a thread reads and discards
// them (keeping the last few for messages), so that a chatty log never blocks the program.
// Stopped with SIGTERM (SIGKILL after 10 s) when it goes out of scope.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The first line matching `pattern`, or an error when the program ends or time runs out.
  Result<std::string, std::string> wait_for_line(const std::regex& pattern,
                                                 std::chrono::milliseconds timeout);
  void keep_draining();
  std::string last_lines() const;
  // Exit status after SIGTERM, or -1 when it had to be killed.
  int stop();

 private:
  ChildProcess() = default;
  void remember(const std::string& text);

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string pending_;
  mutable std::mutex mutex_;
  std::string tail_;
  std::thread drain_;
  bool stopped_ = false;
  int status_ = 0;
};

// Processor time (user + system, seconds) of a process and all its descendants, counting
// descendants that have ended and been waited for; 0 for a process that is gone.
double tree_cpu_seconds(pid_t root);

}  // namespace hearthkin::bench

#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/invoke.h"

namespace hearthkin {

// Writes the configuration file on a thread of its own, so that the main thread never
// waits for the disk. One write at a time, in the order they were asked for; a write that
// a newer one replaces before it starts is skipped, and both callers get the newer
// write's answer, since the file then holds the newer record.
class ConfigWriter {
 public:
  using Job = std::function<CommandAnswer()>;
  using Done = std::function<void(CommandAnswer)>;

  ConfigWriter() = default;
  // Finishes what was asked for, then stops.
  ~ConfigWriter();
  ConfigWriter(const ConfigWriter&) = delete;
  ConfigWriter& operator=(const ConfigWriter&) = delete;

  // Fails only when the writing thread cannot be started.
  Result<void, std::string> submit(Job job, Done done);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  Job pending_;
  std::vector<Done> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hearthkin

#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace hearthkin {

// Runs each task on a worker of its own, so no task ever queues behind another.
class AsyncRuntime {
 public:
  // Fails with the system's reason when no thread can be started.
  Result<void, std::string> spawn(std::function<void()> task);
};

}  // namespace hearthkin

/*
 * Starts each task on a new detached thread and turns a failed thread start into error text.
 */
#include "core/async_runtime.h"

#include <system_error>
#include <thread>

namespace hearthkin {

Result<void, std::string> AsyncRuntime::spawn(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace hearthkin

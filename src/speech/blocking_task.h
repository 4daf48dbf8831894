#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "core/result.h"

namespace hearthkin {

// Runs blocking work on a thread of its own, apart from the async workers, and waits for
// its result. Each async command already has a worker of its own, so the wait holds up
// nobody else. A task that throws answers the runtime's text for a failed task.
template <class T>
Result<T, std::string> run_blocking(std::function<T()> work) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  try {
    std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
      try {
        promise.set_value(work());
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("blocking task could not be started: ") + e.what());
  }
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(std::string("blocking task failed: ") + e.what());
  } catch (...) {
    return fail(std::string("blocking task failed"));
  }
}

}  // namespace hearthkin

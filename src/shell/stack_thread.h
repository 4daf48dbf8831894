#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace hearthkin {

// Runs body on a new thread with the given stack size and waits for it to end.
// Fails with the system's reason when the thread cannot be started.
Result<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                   const std::function<void()>& body);

}  // namespace hearthkin

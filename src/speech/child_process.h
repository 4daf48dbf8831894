#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace hearthkin {

// Process id of a child we started. It stays reserved for us until the child is reaped,
// so signalling an unreaped child can never hit a stranger.
using ProcessId = std::uint32_t;

// Starts `program`, looked up on the executable search path, with `args` as its argument
// vector (no shell; each value one argument) and the program's standard streams.
// "program not found" when the search path has no such program.
Result<ProcessId, std::string> start_program(const std::string& program,
                                             const std::vector<std::string>& args);

// Waits for a child to end and reaps it; true when it exited with code 0.
Result<bool, std::string> wait_for_child(ProcessId id);

// start_program, then wait_for_child.
Result<bool, std::string> run_program(const std::string& program,
                                      const std::vector<std::string>& args);

// True while our own child has not ended. An ended child is reaped here; an id that is
// not an unreaped child of ours counts as not running.
bool child_still_running(ProcessId id);

// Reaps the child once it ends, without making the caller wait.
void reap_when_ended(ProcessId id);

// Calls `ended` on a thread of its own once the child has ended, leaving it unreaped, so
// that its id cannot go to another process before `ended` has decided about it. Nothing
// is called when the child is reaped elsewhere first.
void when_child_ends(ProcessId id, std::function<void()> ended);

// Reaps the child if it has ended; true when it was reaped here.
bool reap_if_ended(ProcessId id);

}  // namespace hearthkin

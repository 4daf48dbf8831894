#pragma once

namespace hearthkin::bench {

// Raises the calling thread's scheduling priority (nice -10) where the system allows it, so
// that the load generator and the fake upstream keep their schedule on a busy machine while
// the contenders run at the normal priority. Does nothing when not permitted.
void raise_thread_priority();

}  // namespace hearthkin::bench

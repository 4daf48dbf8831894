#include "thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hearthkin::bench {

void raise_thread_priority() {
  // On Linux a nice value belongs to the thread, named by its thread id.
  auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread, -10);
}

}  // namespace hearthkin::bench

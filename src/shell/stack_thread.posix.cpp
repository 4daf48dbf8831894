/*
 * Runs a callable on a pthread created with a chosen stack size and joins it, turning a failing
 * init, stack-size or create call's code into the error text.
 */
#include "shell/stack_thread.h"

#include <pthread.h>
#include <cstring>

namespace hearthkin {

namespace {

void* thread_main(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

Result<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                   const std::function<void()>& body) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
  }
  pthread_t thread;
  if (rc == 0) {
    // The body is passed by address; the join below keeps it alive for the thread's whole run.
    rc = pthread_create(&thread, &attr, thread_main, const_cast<std::function<void()>*>(&body));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace hearthkin

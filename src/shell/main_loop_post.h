#pragma once

#include <glib.h>

#include <type_traits>
#include <utility>

namespace hearthkin {

// Runs `task` once on the default main context, the thread of the GTK main loop; it may be
// posted from any thread. The task, and everything it captured, is destroyed with its idle
// source: after it has run, or when the source is removed without running.
template <class F>
guint post_to_main_loop(F&& task) {
  using Task = std::decay_t<F>;
  GSourceFunc run = [](gpointer data) -> gboolean {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
  };
  GDestroyNotify destroy = [](gpointer data) { delete static_cast<Task*>(data); };
  return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run, new Task(std::forward<F>(task)), destroy);
}

}  // namespace hearthkin

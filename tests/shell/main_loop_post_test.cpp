/*
 * Tests post_to_main_loop, which queues a callable, even a move-only one, as a source on GLib's
 * default context. The callable runs once on the thread that iterates that context and is then
 * freed with its captures. The returned source id lets the caller remove a pending task, which
 * then never runs but is still freed.
 */
#include "shell/main_loop_post.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace hearthkin {
namespace {

// Runs what the default context has ready, without waiting for anything new.
void run_ready_sources() {
  // FALSE means do not block, so the loop ends as soon as no source is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainLoopPost, RunsOnceOnTheLoopThreadAndThenFreesItsCaptures) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  int runs = 0;
  std::thread::id ran_on;
  // The token is moved into the thread and then into the task, so the task alone owns it and watch
  // shows exactly when the task is destroyed.
  std::thread poster([&, captured = std::move(token)]() mutable {
    post_to_main_loop([&runs, &ran_on, captured = std::move(captured)] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
  });
  poster.join();
  EXPECT_EQ(runs, 0) << "nothing runs before the loop does";
  EXPECT_FALSE(watch.expired()) << "the pending task keeps what it captured";
  run_ready_sources();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(watch.expired());
  // A second pass finds nothing, so the source removed itself after its single run.
  run_ready_sources();
  EXPECT_EQ(runs, 1);
}

TEST(MainLoopPost, ARemovedTaskNeverRunsAndStillFreesItsCaptures) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool ran = false;
  guint source = post_to_main_loop([&ran, captured = std::move(token)] { ran = true; });
  ASSERT_NE(source, 0u);
  EXPECT_FALSE(watch.expired());
  // Removing the source destroys the pending task without calling it.
  EXPECT_TRUE(g_source_remove(source));
  EXPECT_TRUE(watch.expired());
  run_ready_sources();
  EXPECT_FALSE(ran);
}

TEST(MainLoopPost, TakesMoveOnlyTasks) {
  auto owned = std::make_unique<int>(41);
  int seen = 0;
  post_to_main_loop([&seen, owned = std::move(owned)] { seen = *owned + 1; });
  run_ready_sources();
  EXPECT_EQ(seen, 42);
}

}  // namespace
}  // namespace hearthkin

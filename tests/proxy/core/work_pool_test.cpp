#include "proxy/core/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hearthkin::proxy {
namespace {

// Jobs that wait until opened, so a test decides what is running and what is queued.
class Latch {
 public:
  void open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock hold(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(hold, [this]() { return open_; });
  }
  bool wait_for_waiting(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&]() { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(WorkPool, RunsJobsOnItsThreadsAndRefusesPastTheQueue) {
  Latch latch;
  WorkPool pool(2, 3);
  std::atomic<int> ran = 0;
  std::atomic<int> shed = 0;
  auto job = [&](bool run) {
    if (!run) {
      ++shed;
      return;
    }
    latch.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.post(job));
  ASSERT_TRUE(pool.post(job));
  ASSERT_TRUE(latch.wait_for_waiting(2));
  // Both threads are held: three more wait in the queue, the fourth is refused at once.
  EXPECT_TRUE(pool.post(job));
  EXPECT_TRUE(pool.post(job));
  EXPECT_TRUE(pool.post(job));
  EXPECT_FALSE(pool.post(job));
  EXPECT_FALSE(pool.shedding());
  latch.open();
  pool.shed();
  pool.join();
  EXPECT_EQ(ran.load() + shed.load(), 5);
}

TEST(WorkPool, ShedAnswersQueuedJobsAtOnceAndLetsRunningOnesFinish) {
  Latch latch;
  WorkPool pool(1, 8);
  std::atomic<int> ran = 0;
  std::vector<std::thread::id> shed_on;
  std::mutex shed_mutex;
  auto job = [&](bool run) {
    if (!run) {
      std::lock_guard hold(shed_mutex);
      shed_on.push_back(std::this_thread::get_id());
      return;
    }
    latch.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.post(job));
  ASSERT_TRUE(latch.wait_for_waiting(1));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.post(job));

  // The running job is still held: shed() answers the four queued ones on this thread.
  pool.shed();
  EXPECT_EQ(shed_on, std::vector<std::thread::id>(4, std::this_thread::get_id()));
  EXPECT_TRUE(pool.shedding());
  EXPECT_FALSE(pool.post(job));
  EXPECT_EQ(ran.load(), 0);
  latch.open();
  pool.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(shed_on.size(), 4u);
}

// The queue holds its limit in all lanes together; later lanes may not take the places
// kept for earlier ones, and the threads take the earliest lane's work first.
TEST(WorkPool, LanesShareOneQueueRunInTurnAndKeepPlacesForEarlierOnes) {
  using Lane = WorkPool::Lane;
  struct Post {
    std::string name;
    Lane lane;
    bool taken;
  };
  struct Case {
    std::size_t limit;
    WorkPool::Reserve reserve;
    std::vector<Post> posts;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      // Nothing kept: a full queue refuses every lane, so two lanes never hold twice.
      {2,
       {},
       {{"yielding 1", Lane::Yielding, true},
        {"yielding 2", Lane::Yielding, true},
        {"first 1", Lane::First, false},
        {"top 1", Lane::Top, false}},
       {"yielding 1", "yielding 2"}},
      // One place kept for top jobs and one more for first ones.
      {4,
       {1, 1},
       {{"yielding 1", Lane::Yielding, true},
        {"yielding 2", Lane::Yielding, true},
        {"yielding 3", Lane::Yielding, false},
        {"first 1", Lane::First, true},
        {"first 2", Lane::First, false},
        {"top 1", Lane::Top, true},
        {"top 2", Lane::Top, false}},
       {"top 1", "first 1", "yielding 1", "yielding 2"}},
  };
  for (const Case& c : cases) {
    Latch latch;
    WorkPool pool(1, c.limit, c.reserve);
    EXPECT_EQ(pool.places(Lane::Yielding), c.limit - c.reserve.top - c.reserve.first + 1);
    std::mutex order_mutex;
    std::vector<std::string> order;
    ASSERT_TRUE(pool.post([&](bool) { latch.wait(); }));
    ASSERT_TRUE(latch.wait_for_waiting(1));
    for (const Post& post : c.posts) {
      bool taken = pool.post(
          [&, name = post.name](bool run) {
            std::lock_guard hold(order_mutex);
            order.push_back(run ? name : "shed " + name);
          },
          post.lane);
      EXPECT_EQ(taken, post.taken) << c.limit << ": " << post.name;
    }
    latch.open();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard hold(order_mutex);
        if (order.size() == c.order.size())
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pool.shed();
    pool.join();
    EXPECT_EQ(order, c.order) << c.limit;
  }
}

TEST(WorkPool, TheDestructorShedsWhatIsQueued) {
  std::atomic<int> ran = 0;
  std::atomic<int> shed = 0;
  Latch latch;
  {
    WorkPool pool(1, 8);
    ASSERT_TRUE(pool.post([&](bool run) {
      if (run)
        latch.wait();
      ++ran;
    }));
    ASSERT_TRUE(latch.wait_for_waiting(1));
    ASSERT_TRUE(pool.post([&](bool run) { ++(run ? ran : shed); }));
    std::thread opener([&]() {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      latch.open();
    });
    opener.detach();
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(shed.load(), 1);
}

}  // namespace
}  // namespace hearthkin::proxy

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hearthkin::proxy {

// A fixed set of threads behind two bounded queues. Work that cannot wait is refused at
// once instead of piling up: post() answers false when its queue is full, and the
// caller answers 503 itself. The threads take work of the first queue before any of the
// other, so that a flood of the other kind never delays it.
class WorkPool {
 public:
  // Called once: run=true on a pool thread, or run=false when the pool sheds it before
  // it started (the job then only answers that it was not done).
  using Job = std::function<void(bool run)>;
  enum class Lane { First, Yielding };

  WorkPool(std::size_t threads, std::size_t queue_limit);
  // Sheds what is still queued and waits for the running jobs.
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, with the job dropped uncalled, when the lane's queue is full or the pool
  // sheds. Each lane holds up to queue_limit jobs.
  bool post(Job job, Lane lane = Lane::First);
  // Calls every queued job with run=false on this thread, and refuses later posts.
  // Jobs already running go on.
  void shed();
  // Whether shed() has been called: a refused post then means "stopping", not "busy".
  bool shedding() const;
  // Waits for the threads; call after shed().
  void join();

 private:
  void work();

  std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> first_;
  std::deque<Job> yielding_;
  bool shedding_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hearthkin::proxy

#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hearthkin::proxy {

// A fixed set of threads behind one bounded queue of three lanes. Work that cannot wait
// is refused at once instead of piling up: post() answers false when the queue is full
// for its lane, and the caller answers 503 itself. The threads take work of the top lane
// before any of the first, and of the first before any of the yielding one, so that a
// flood of a later kind never delays an earlier one.
class WorkPool {
 public:
  // Called once: run=true on a pool thread, or run=false when the pool sheds it before
  // it started (the job then only answers that it was not done).
  using Job = std::function<void(bool run)>;
  enum class Lane { Top, First, Yielding };
  // Places of the queue that later lanes may not take: `top` only top jobs may fill, and
  // `first` only top and first jobs, so that a flood of later work never fills the queue
  // for earlier work.
  struct Reserve {
    std::size_t top = 0;
    std::size_t first = 0;
  };

  // `queue_limit` jobs wait at most, all lanes together.
  WorkPool(std::size_t threads, std::size_t queue_limit);
  WorkPool(std::size_t threads, std::size_t queue_limit, Reserve reserve);
  // Sheds what is still queued and waits for the running jobs.
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, with the job dropped uncalled, when the queue holds as many as `lane` may
  // fill, or the pool sheds.
  bool post(Job job, Lane lane = Lane::First);
  // How many queued jobs `lane` may fill: the queue less what is reserved for earlier lanes.
  std::size_t room(Lane lane) const;
  // How many jobs of `lane` may be queued or running at once: its room and the threads.
  std::size_t places(Lane lane) const;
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
  Reserve reserve_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // By lane, earliest first.
  std::array<std::deque<Job>, 3> lanes_;
  std::size_t queued_ = 0;
  bool shedding_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hearthkin::proxy

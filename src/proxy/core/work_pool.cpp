/*
 * Runs jobs on fixed threads that wait on one condition variable and take from three deques in
 * lane order. post() adds a job under the mutex. shed() empties every deque, after which the
 * threads leave once nothing is queued. The destructor sheds and then joins, in that order.
 */
#include "proxy/core/work_pool.h"

#include <algorithm>
#include <utility>

namespace hearthkin::proxy {

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit)
    : WorkPool(threads, queue_limit, Reserve{}) {}

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit, Reserve reserve)
    : queue_limit_(queue_limit), reserve_(reserve) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this]() { work(); });
}

WorkPool::~WorkPool() {
  shed();
  join();
}

std::size_t WorkPool::room(Lane lane) const {
  std::size_t kept = 0;
  if (lane != Lane::Top)
    kept += reserve_.top;
  if (lane == Lane::Yielding)
    kept += reserve_.first;
  // With a limit of 64 and 8 reserved for each lane, Top may fill 64, First 56 and Yielding 48.
  // min keeps a reserve larger than the limit from wrapping below zero.
  return queue_limit_ - std::min(kept, queue_limit_);
}

std::size_t WorkPool::places(Lane lane) const {
  return room(lane) + threads_.size();
}

bool WorkPool::post(Job job, Lane lane) {
  {
    std::lock_guard hold(mutex_);
    if (shedding_ || queued_ >= room(lane))
      return false;
    lanes_[static_cast<std::size_t>(lane)].push_back(std::move(job));
    ++queued_;
  }
  // The notify comes after the lock is released, so the woken thread need not wait for it.
  wake_.notify_one();
  return true;
}

void WorkPool::shed() {
  std::vector<Job> left;
  {
    std::lock_guard hold(mutex_);
    shedding_ = true;
    for (std::deque<Job>& queue : lanes_) {
      for (Job& job : queue)
        left.push_back(std::move(job));
      queue.clear();
    }
    queued_ = 0;
  }
  wake_.notify_all();
  // Outside the lock: a shed job may post elsewhere or take locks of its own.
  for (Job& job : left)
    job(false);
}

bool WorkPool::shedding() const {
  std::lock_guard hold(mutex_);
  return shedding_;
}

void WorkPool::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
}

void WorkPool::work() {
  while (true) {
    Job job;
    {
      std::unique_lock hold(mutex_);
      wake_.wait(hold, [this]() { return shedding_ || queued_ > 0; });
      auto queue = std::find_if(lanes_.begin(), lanes_.end(),
                                [](const std::deque<Job>& lane) { return !lane.empty(); });
      // Reached only when shedding with nothing queued, at which point the thread ends.
      if (queue == lanes_.end())
        return;
      job = std::move(queue->front());
      queue->pop_front();
      --queued_;
    }
    job(true);
  }
}

}  // namespace hearthkin::proxy

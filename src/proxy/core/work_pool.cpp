#include "proxy/core/work_pool.h"

#include <iterator>
#include <utility>

namespace hearthkin::proxy {

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this]() { work(); });
}

WorkPool::~WorkPool() {
  shed();
  join();
}

bool WorkPool::post(Job job, Lane lane) {
  {
    std::lock_guard hold(mutex_);
    std::deque<Job>& queue = lane == Lane::First ? first_ : yielding_;
    if (shedding_ || queue.size() >= queue_limit_)
      return false;
    queue.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkPool::shed() {
  std::deque<Job> left;
  {
    std::lock_guard hold(mutex_);
    shedding_ = true;
    left.swap(first_);
    left.insert(left.end(), std::make_move_iterator(yielding_.begin()),
                std::make_move_iterator(yielding_.end()));
    yielding_.clear();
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
      wake_.wait(hold, [this]() { return shedding_ || !first_.empty() || !yielding_.empty(); });
      std::deque<Job>& queue = first_.empty() ? yielding_ : first_;
      if (queue.empty())
        return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    job(true);
  }
}

}  // namespace hearthkin::proxy

#include "proxy/http/event_loops.h"

#include <boost/asio/post.hpp>

#include <thread>

namespace hearthkin::proxy {

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

void EventLoops::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads.emplace_back([this, i]() { loops_[i]->run(); });
  loops_[0]->run();
  for (auto& thread : threads)
    thread.join();
}

void EventLoops::release() {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    // Each guard is dropped on its own loop, so that no two threads touch it.
    boost::asio::post(*loops_[i], [this, i]() { guards_[i].reset(); });
  }
}

void EventLoops::destroy() {
  guards_.clear();
  loops_.clear();
}

}  // namespace hearthkin::proxy

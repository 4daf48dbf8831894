#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace hearthkin::proxy {

// One event loop per thread, as a connection and everything its requests do stay on
// the thread that owns it: no strand, no lock, no wake-up of another thread on the way.
class EventLoops {
 public:
  explicit EventLoops(std::size_t count);

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& loop(std::size_t index) { return *loops_[index]; }

  // Runs every loop, on this thread and size() - 1 more, until release() and no work
  // is left.
  void run();
  // Lets the loops end once their work is done; any thread.
  void release();
  // Destroys the loops and every handler still queued on them.
  void destroy();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::optional<Guard>> guards_;
};

}  // namespace hearthkin::proxy

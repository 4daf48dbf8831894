/*
 * A single background thread, started on the first submit, runs configuration save jobs one at a
 * time. submit replaces any job that has not yet started and adds its callback to the waiters.
 * Jobs that arrive while one is running therefore collapse into the latest, and every waiting
 * callback gets that job's answer. The thread exits only when no job is pending, so a job still
 * pending at destruction runs before join returns.
 */
#include "commands/config_writer.h"

#include <system_error>
#include <utility>

namespace hearthkin {

ConfigWriter::~ConfigWriter() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

Result<void, std::string> ConfigWriter::submit(Job job, Done done) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!thread_.joinable()) {
    try {
      // If the thread cannot be started, the error is returned, and neither the job nor its
      // callback is queued.
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(std::string(e.what()));
    }
  }
  // This overwrites an earlier job that has not started; that job's callback stays in waiting_ and
  // receives this job's answer.
  pending_ = std::move(job);
  waiting_.push_back(std::move(done));
  wake_.notify_one();
  return {};
}

void ConfigWriter::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    wake_.wait(hold, [this] { return pending_ || stopping_; });
    if (!pending_) {
      return;
    }
    Job job = std::move(pending_);
    pending_ = nullptr;
    std::vector<Done> waiting = std::move(waiting_);
    waiting_.clear();
    // The lock is released while the job and its callbacks run, so submit can queue the next job
    // meanwhile.
    hold.unlock();
    CommandAnswer answer = [&]() -> CommandAnswer {
      try {
        return job();
      } catch (const std::exception& e) {
        return fail(std::string("command save_config failed unexpectedly: ") + e.what());
      }
    }();
    for (Done& done : waiting) {
      done(answer);
    }
    hold.lock();
  }
}

}  // namespace hearthkin

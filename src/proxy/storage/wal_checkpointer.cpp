#include "proxy/storage/wal_checkpointer.h"

#include <sqlite3.h>

#include <utility>

namespace hearthkin::proxy {

WalCheckpointer::WalCheckpointer(std::unique_ptr<SqliteConnection> connection,
                                 std::chrono::milliseconds interval)
    : connection_(std::move(connection)), interval_(interval), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard hold(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WalCheckpointer::request() {
  {
    std::lock_guard hold(mutex_);
    due_ = true;
  }
  wake_.notify_one();
}

void WalCheckpointer::run() {
  // A connection finds the log only once it has read the database.
  bool found_log = false;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, interval_, [this] { return stop_ || due_; });
    if (stop_)
      break;
    due_ = false;
    lock.unlock();
    if (!found_log)
      found_log = connection_->integer("PRAGMA user_version").ok();
    // A busy log is checkpointed again on the next round; nothing to report.
    sqlite3_wal_checkpoint_v2(connection_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
    lock.lock();
  }
}

}  // namespace hearthkin::proxy

#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "proxy/storage/sqlite_connection.h"

namespace hearthkin::proxy {

// Copies a SQLite write-ahead log back into the database from a thread of its own, so
// that no request waits for the copy or its disk flush. It checkpoints every `interval`
// and at once when asked (the log has grown past its size); PASSIVE, so it never waits
// for, nor holds up, a reader or the writer.
class WalCheckpointer {
 public:
  WalCheckpointer(std::unique_ptr<SqliteConnection> connection, std::chrono::milliseconds interval);
  // Stops the thread; a checkpoint under way ends first.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  void request();

 private:
  void run();

  std::unique_ptr<SqliteConnection> connection_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hearthkin::proxy

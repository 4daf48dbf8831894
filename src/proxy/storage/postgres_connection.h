#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxy/storage/storage.h"

struct pg_conn;
struct pg_result;

namespace hearthkin::proxy {

using PostgresResult = std::unique_ptr<pg_result, void (*)(pg_result*)>;

// What became of a statement sent on a connection.
enum class Delivery {
  Answered,  // the server answered, with rows or an error
  NotRun,    // the connection broke before the statement could run
  Unknown,   // the connection broke while the statement may have run
};

struct PostgresAnswer {
  Delivery delivery;
  StoreResult<PostgresResult> result;
};

// One libpq connection with the statements prepared on it, used by one thread at a time.
// Statements are named by a slot number the caller chooses and prepared on first use.
class PostgresConnection {
 public:
  // Connects and sets the session's lock and statement time-outs; a database that
  // cannot be reached is Unavailable.
  static StoreResult<std::unique_ptr<PostgresConnection>> connect(const std::string& url);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  pg_conn* get() const { return conn_; }
  // Whether it can be used again as far as can be told without a round trip: the server
  // closes a connection it ends (a restart, for one) with a notice and end of file, both
  // waiting on the socket.
  bool usable();
  // Whether it is fit to go back to the pool after a statement: still open, between
  // transactions.
  bool reusable() const;
  // Runs the statement of `slot`, whose text is always `sql`, with text parameters.
  PostgresAnswer run(std::size_t slot, const char* sql, std::span<const std::string> params);
  // A statement with no parameters, run once (migrations).
  StoreResult<PostgresResult> exec(const std::string& sql);

 private:
  explicit PostgresConnection(pg_conn* conn);
  static void on_notice(void* self, const pg_result* notice);

  pg_conn* conn_;
  std::vector<bool> prepared_;
  bool ended_by_server_ = false;
};

StoreError postgres_error(const pg_result* result, pg_conn* conn);

}  // namespace hearthkin::proxy

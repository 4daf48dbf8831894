/*
 * Drives a fixed-rate HTTP load at a loopback port and collects a latency for each call. run_load
 * splits the connections and the schedule over Worker objects, each with its own io_context on its
 * own thread. A worker's timer sends each call as it falls due on an idle connection, or queues it
 * until a connection is released. Finished calls feed that worker's LoadOutcome; after all threads
 * join, the parts are merged and sorted.
 */
#include "open_loop_load.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "thread_priority.h"

namespace hearthkin::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A measured call sent more than this after its due time counts as sent_late.
constexpr auto kLateSend = std::chrono::milliseconds(10);
// Time left to calls still out after the last one was due.
constexpr auto kDrain = std::chrono::seconds(3);

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One generator thread: its own event loop, its share of the connections and of the schedule
// (calls index, index + stride, index + 2 * stride, ...).
class Worker {
 public:
  // Connections are opened synchronously here; one that fails to connect is dropped, so a worker
  // may start with fewer than asked.
  Worker(const LoadPlan& plan, int index, int stride, int connections)
      : plan_(plan), index_(index), stride_(stride), timer_(io_) {
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"), plan.port);
    for (int i = 0; i < connections; ++i) {
      auto connection = std::make_unique<Connection>(io_);
      beast::error_code ec;
      connection->stream.socket().connect(target, ec);
      if (ec)
        continue;
      connection->stream.socket().set_option(tcp::no_delay(true), ec);
      idle_.push_back(connection.get());
      connections_.push_back(std::move(connection));
    }
    target_ = target;
  }

  // Blocks until io_ stops, either when every call is sent and answered or when the drain timer
  // fires; handlers still waiting are then abandoned, and the measured calls they held count as
  // unfinished.
  void run(Clock::time_point start, long warmup_calls, long measured_calls) {
    start_ = start;
    warmup_calls_ = warmup_calls;
    last_call_ = warmup_calls + measured_calls;
    next_ = index_;
    arm();
    io_.run();
    // What is still queued or out when the drain time ran out never finished.
    for (const auto& due : pending_) {
      if (measured(due))
        ++outcome_.unfinished;
    }
    for (const auto& connection : connections_) {
      if (connection->busy && measured(connection->call))
        ++outcome_.unfinished;
    }
  }

  LoadOutcome& outcome() { return outcome_; }
  std::vector<double>& lags() { return lags_; }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    long call = 0;
    bool busy = false;
  };

  // At a rate of 1000 per second, for example, call 2500 is due 2.5 s after start_.
  Clock::time_point due_at(long call) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(call) / plan_.rate));
  }
  // Calls are numbered across all workers: with 1000 warm-up and 5000 measured calls, calls 0 to
  // 999 warm up and 1000 to 5999 are measured.
  bool measured(long call) const { return call >= warmup_calls_ && call < last_call_; }

  // Each firing sends every call already due, so a late wake-up catches up in one burst instead of
  // drifting behind, and then waits for the next due call.
  void arm() {
    if (next_ >= last_call_) {
      finish_when_drained();
      return;
    }
    timer_.expires_at(due_at(next_));
    timer_.async_wait([this](beast::error_code ec) {
      if (ec)
        return;
      auto now = Clock::now();
      while (next_ < last_call_ && due_at(next_) <= now) {
        dispatch(next_);
        next_ += stride_;
      }
      arm();
    });
  }

  // Lag is recorded only for calls that find a free connection; a queued call is later sent by
  // released with no lag sample, but its latency still runs from its due time.
  void dispatch(long call) {
    if (idle_.empty()) {
      if (measured(call))
        ++outcome_.waited_for_connection;
      pending_.push_back(call);
      return;
    }
    Connection* connection = idle_.front();
    idle_.pop_front();
    auto now = Clock::now();
    if (measured(call)) {
      auto lag = now - due_at(call);
      lags_.push_back(ms_between(due_at(call), now));
      if (lag > kLateSend)
        ++outcome_.sent_late;
    }
    send(connection, call);
  }

  // The parser is recreated for each call, since a response_parser takes one message; the single
  // expiry covers the write and the read together.
  void send(Connection* connection, long call) {
    connection->busy = true;
    connection->call = call;
    connection->parser.emplace();
    connection->stream.expires_after(plan_.call_timeout);
    asio::async_write(connection->stream, asio::buffer(plan_.request),
                      [this, connection](beast::error_code ec, std::size_t) {
                        if (ec)
                          return finished(connection, false);
                        http::async_read(
                            connection->stream, connection->buffer, *connection->parser,
                            [this, connection](beast::error_code read_ec, std::size_t) {
                              finished(connection, !read_ec);
                            });
                      });
  }

  // A call that failed, timed out or got a non-200 reply is counted but adds no latency, so
  // percentile treats it as infinitely slow.
  void finished(Connection* connection, bool answered) {
    auto now = Clock::now();
    long call = connection->call;
    connection->busy = false;
    bool keep = answered && connection->parser->keep_alive();
    if (measured(call)) {
      if (!answered)
        ++outcome_.errors;
      else if (connection->parser->get().result_int() != 200)
        ++outcome_.other_statuses;
      else
        outcome_.latencies_ms.push_back(ms_between(due_at(call), now));
    }
    if (keep) {
      released(connection);
      return;
    }
    // A closed or broken connection is opened again, as a client would.
    connection->stream.close();
    connection->buffer.clear();
    connection->stream.expires_after(plan_.call_timeout);
    connection->stream.async_connect(target_, [this, connection](beast::error_code ec) {
      if (ec) {
        connection->stream.close();
        retry_later(connection);
        return;
      }
      beast::error_code ignored;
      connection->stream.socket().set_option(tcp::no_delay(true), ignored);
      released(connection);
    });
  }

  // Retries the connection every 100 ms until it succeeds; the shared_ptr captured in the handler
  // keeps the timer alive while it waits.
  void retry_later(Connection* connection) {
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
    timer->async_wait([this, connection, timer](beast::error_code) {
      connection->stream.async_connect(target_, [this, connection](beast::error_code ec) {
        if (ec) {
          connection->stream.close();
          retry_later(connection);
          return;
        }
        released(connection);
      });
    });
  }

  // A freed connection takes the oldest queued call first, and otherwise joins the back of idle_.
  // Once the schedule is used up, the last connection to go idle stops the loop without waiting
  // for the drain timer.
  void released(Connection* connection) {
    if (!pending_.empty()) {
      long call = pending_.front();
      pending_.pop_front();
      send(connection, call);
      return;
    }
    idle_.push_back(connection);
    if (next_ >= last_call_ && std::none_of(connections_.begin(), connections_.end(),
                                            [](const auto& c) { return c->busy; }))
      io_.stop();
  }

  // Gives calls still out kDrain past the last due time, or stops at once when nothing is queued
  // or busy.
  void finish_when_drained() {
    timer_.expires_at(due_at(last_call_) + kDrain);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec)
        io_.stop();
    });
    if (pending_.empty() && std::none_of(connections_.begin(), connections_.end(),
                                         [](const auto& c) { return c->busy; }))
      io_.stop();
  }

  const LoadPlan& plan_;
  int index_;
  int stride_;
  asio::io_context io_;
  asio::steady_timer timer_;
  tcp::endpoint target_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::deque<Connection*> idle_;  // oldest first: calls spread over every client
  std::deque<long> pending_;
  Clock::time_point start_;
  long warmup_calls_ = 0;
  long last_call_ = 0;
  long next_ = 0;
  LoadOutcome outcome_;
  std::vector<double> lags_;
};

// Nearest rank over a sorted vector: 1000 values and p 0.99 give rank 990, index 989; an empty
// vector gives 0.
double sorted_percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

// The rank runs over every measured call, not only answered ones: with 5000 measured and 4990
// answered, p 0.999 gives rank 4995, past the answers, so the result is infinite.
double LoadOutcome::percentile(double p) const {
  if (measured_calls == 0)
    return std::numeric_limits<double>::infinity();
  auto rank = static_cast<long>(std::ceil(p * static_cast<double>(measured_calls)));
  rank = std::clamp<long>(rank, 1, measured_calls);
  if (rank > static_cast<long>(latencies_ms.size()))
    return std::numeric_limits<double>::infinity();
  return latencies_ms[static_cast<std::size_t>(rank - 1)];
}

// True when more than 1% of measured calls were sent late, for example more than 50 of 5000.
bool LoadOutcome::behind() const {
  return measured_calls > 0 && sent_late * 100 > measured_calls;
}

LoadOutcome run_load(const LoadPlan& plan) {
  int threads = std::max(1, plan.threads);
  // Turns a span into a call count at plan.rate, rounded: 1000 calls per second over 1500 ms gives
  // 1500.
  auto per_second = [&](std::chrono::milliseconds span) {
    return static_cast<long>(std::llround(plan.rate * static_cast<double>(span.count()) / 1000.0));
  };
  long warmup_calls = per_second(plan.warmup);
  long measured_calls = per_second(plan.measured);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    // The first workers take the remainder, so 100 connections over 3 threads give 34, 33 and 33,
    // and each worker gets at least one.
    int share = plan.connections / threads + (i < plan.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(plan, i, threads, std::max(1, share)));
  }
  // Starting 50 ms ahead gives every thread time to begin before the first call is due, so all of
  // them follow one schedule.
  auto start = Clock::now() + std::chrono::milliseconds(50);
  std::vector<std::thread> running;
  for (auto& worker : workers)
    running.emplace_back([&, w = worker.get()]() { w->run(start, warmup_calls, measured_calls); });

  auto measure_start = start + plan.warmup;
  auto measure_end = measure_start + plan.measured;
  std::this_thread::sleep_until(measure_start);
  if (plan.on_measure_start)
    plan.on_measure_start();
  std::this_thread::sleep_until(measure_end);
  if (plan.on_measure_end)
    plan.on_measure_end();
  for (auto& thread : running)
    thread.join();

  LoadOutcome outcome;
  outcome.measured_calls = measured_calls;
  outcome.seconds = std::chrono::duration<double>(plan.measured).count();
  std::vector<double> lags;
  for (auto& worker : workers) {
    LoadOutcome& part = worker->outcome();
    outcome.latencies_ms.insert(outcome.latencies_ms.end(), part.latencies_ms.begin(),
                                part.latencies_ms.end());
    outcome.errors += part.errors;
    outcome.other_statuses += part.other_statuses;
    outcome.unfinished += part.unfinished;
    outcome.waited_for_connection += part.waited_for_connection;
    outcome.sent_late += part.sent_late;
    lags.insert(lags.end(), worker->lags().begin(), worker->lags().end());
  }
  // percentile depends on this sort, since workers append latencies in the order calls finish.
  std::sort(outcome.latencies_ms.begin(), outcome.latencies_ms.end());
  std::sort(lags.begin(), lags.end());
  outcome.send_lag_p99_ms = sorted_percentile(lags, 0.99);
  return outcome;
}

std::string http_post(const std::string& target, const std::string& body,
                      const std::string& authorization) {
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (!authorization.empty())
    request.set(http::field::authorization, authorization);
  request.keep_alive(true);
  request.body() = body;
  request.prepare_payload();
  std::ostringstream bytes;
  bytes << request;
  return bytes.str();
}

}  // namespace hearthkin::bench

#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hearthkin::bench {

// A fixed-rate load: call i is due at start + i / rate whatever became of the calls before
// it, and its latency counts from that moment, so a stall shows as latency, not as a lower
// rate. Calls go out over a pool of kept-alive connections (one call at a time on each, as a
// client program does), spread over several threads that each keep their own share of the
// schedule.
struct LoadPlan {
  unsigned short port = 0;
  std::string request;  // one whole HTTP/1.1 request, sent as is for every call
  double rate = 1000;   // calls per second
  std::chrono::milliseconds warmup{1000};
  std::chrono::milliseconds measured{5000};
  int connections = 100;
  int threads = 2;
  std::chrono::milliseconds call_timeout{10000};
  // Called on the caller's thread at the start and the end of the measured interval.
  std::function<void()> on_measure_start;
  std::function<void()> on_measure_end;
};

struct LoadOutcome {
  std::vector<double> latencies_ms;  // answered 200 within the measured interval, sorted
  long measured_calls = 0;           // calls due within the measured interval
  long errors = 0;                   // refused, broken or timed out
  long other_statuses = 0;           // answered, but not 200
  long unfinished = 0;               // still unanswered when the run ended
  long waited_for_connection = 0;    // due while every connection was busy
  long sent_late = 0;                // a connection was free, the generator sent > 10 ms late
  double send_lag_p99_ms = 0;        // the generator's own delay, calls with a free connection
  double seconds = 0;                // length of the measured interval

  // Percentile over every measured call; a call that failed or never ended counts as
  // infinitely slow, so that failing fast cannot look like a low latency.
  double percentile(double p) const;
  long failures() const { return errors + other_statuses + unfinished; }
  // The generator could not keep its schedule: the figures say nothing about the contender.
  bool behind() const;
};

LoadOutcome run_load(const LoadPlan& plan);

// A POST of `body` to `target` with an optional Authorization header, kept alive.
std::string http_post(const std::string& target, const std::string& body,
                      const std::string& authorization);

}  // namespace hearthkin::bench

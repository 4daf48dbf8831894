// Open-loop benchmark of the chat-proxy service beside nginx, both in front of one fake
// upstream on 127.0.0.1. Calls are sent at a fixed rate over kept-alive connections and each
// call's latency counts from the moment it was due.
// usage: proxy_bench PATH-TO-hearthkin-proxy
// Settings (environment): HK_PROXY_ROUNDS, HK_PROXY_SECONDS, HK_PROXY_CACHE_SECONDS,
// HK_PROXY_STEP_SECONDS, HK_PROXY_WARMUP_SECONDS, HK_PROXY_RATES, HK_PROXY_CONNECTIONS,
// HK_PROXY_CLIENT_THREADS, HK_PROXY_UPSTREAM_THREADS, HK_PROXY_NGINX, HK_PROXY_ROWS.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_upstream.h"
#include "open_loop_load.h"
#include "proxy_contenders.h"

namespace {

using namespace hearthkin::bench;

// Body of every load call, posted to /v1/chat/completions; it carries non-ASCII text, so each
// contender must pass UTF-8 through unchanged.
const char* const kChat =
    R"({"model":"hearthkin","messages":[{"role":"system","content":"You are Hearthkin."},{"role":"user","content":"こんにちは、元気?"}],"temperature":0.7})";
// The fixed rate for the latency and CPU figures; the ramp uses the rates in Settings instead.
constexpr double kBaseRate = 1000;
// A ramp step holds only while its p99 stays strictly below this many milliseconds.
constexpr double kP99Bound = 50;  // ms

struct Settings {
  int rounds = 2;
  double seconds = 5;
  double cache_seconds = 35;
  double step_seconds = 2;
  double warmup_seconds = 1;
  // Tried in this order, and the ramp stops at the first rate that fails twice, so the list should
  // rise.
  std::vector<double> rates = {1000, 2000, 3000, 4000, 6000, 8000, 12000, 16000, 24000, 32000};
  int connections = 0;  // 0: a tenth of the rate, 64 to 4096
  int client_threads = 3;
  int upstream_threads = 3;
  std::string nginx = "/usr/sbin/nginx";
  std::vector<std::string> rows;  // empty: all
};

// Reads a positive number from the environment, falling back on unset, empty, partly numeric (such
// as "5s"), zero, negative or NaN text, and warns on stderr for each of those but unset or empty.
double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0')
    return fallback;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (*end != '\0' || !(value > 0)) {
    std::fprintf(stderr, "proxy_bench: %s must be a positive number; using %g\n", name, fallback);
    return fallback;
  }
  return value;
}

Settings read_settings() {
  Settings s;
  // Integer settings go through the same double parser and are truncated, so HK_PROXY_ROUNDS=2.9
  // gives 2 rounds.
  s.rounds = static_cast<int>(env_number("HK_PROXY_ROUNDS", s.rounds));
  s.seconds = env_number("HK_PROXY_SECONDS", s.seconds);
  s.cache_seconds = env_number("HK_PROXY_CACHE_SECONDS", s.cache_seconds);
  s.step_seconds = env_number("HK_PROXY_STEP_SECONDS", s.step_seconds);
  s.warmup_seconds = env_number("HK_PROXY_WARMUP_SECONDS", s.warmup_seconds);
  // The fallback 0.5 passes env_number's positivity check and truncates to 0, which means a
  // connection count derived from the rate; any given value below 1 also ends up as 0.
  s.connections = static_cast<int>(env_number("HK_PROXY_CONNECTIONS", 0.5));
  s.client_threads = static_cast<int>(env_number("HK_PROXY_CLIENT_THREADS", s.client_threads));
  s.upstream_threads =
      static_cast<int>(env_number("HK_PROXY_UPSTREAM_THREADS", s.upstream_threads));
  // Items that parse to zero or less, such as "abc" or "-5", are dropped; if none remain, the
  // default rates stay.
  if (const char* rates = std::getenv("HK_PROXY_RATES"); rates && *rates) {
    std::vector<double> parsed;
    std::stringstream list(rates);
    for (std::string item; std::getline(list, item, ',');) {
      double rate = std::atof(item.c_str());
      if (rate > 0)
        parsed.push_back(rate);
    }
    if (!parsed.empty())
      s.rates = parsed;
  }
  // Row keys are kept as written, spaces included, and are compared exactly in add_rows.
  if (const char* rows = std::getenv("HK_PROXY_ROWS"); rows && *rows) {
    std::stringstream list(rows);
    for (std::string item; std::getline(list, item, ',');)
      s.rows.push_back(item);
  }
  if (const char* nginx = std::getenv("HK_PROXY_NGINX"); nginx && *nginx)
    s.nginx = nginx;
  return s;
}

// Rounds to the nearest millisecond, so 0.0004 s becomes 0 ms.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Groups the rounded rate by thousands: for 12000 the digits are "12000", a comma goes before
// index 2 because (5 - 2) % 3 == 0, giving "12,000/s".
std::string rate_text(double rate) {
  std::string digits = std::to_string(std::lround(rate));
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      grouped += ',';
    grouped += digits[i];
  }
  return grouped + "/s";
}

// Small values get two decimals and larger ones one, so 3.456 prints as "3.46 ms" and 12.34 as
// "12.3 ms"; infinity prints as "∞".
std::string ms_text(double value) {
  if (std::isinf(value))
    return "∞";
  char text[32];
  std::snprintf(text, sizeof text, std::fabs(value) < 10 ? "%.2f ms" : "%.1f ms", value);
  return text;
}

// The last line of a log that says what went wrong, or else its last line.
std::string telling_line(const std::string& log) {
  // Splits the log into lines, then scans backwards for the first line that carries the service's
  // own "hearthkin-proxy: " prefix.
  std::vector<std::string> lines;
  std::stringstream text(log);
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find("hearthkin-proxy: ") != std::string::npos)
      return *line;
  }
  return lines.empty() ? std::string() : lines.back();
}

// Takes the vector by value so sorting leaves the caller's figures alone; an even count averages
// the middle pair, so {4, 1, 3, 2} gives 2.5, and an empty one gives NaN.
double median(std::vector<double> values) {
  if (values.empty())
    return std::nan("");
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// What one contender gave in one round.
struct RoundFigures {
  double p50 = 0;
  double p99 = 0;
  double cpu_ms_per_call = 0;
  double database_ms_per_call = 0;
  long failures = 0;
  long calls = 0;
  double highest_rate = 0;  // 0: not even the first rate held
  std::string ramp_end;     // why the ramp stopped
  std::string log_line;     // what the contender's log said about failed calls
  bool behind = false;      // the generator could not keep 1,000/s
};

struct Row {
  std::string key;  // its name in HK_PROXY_ROWS
  std::string name;
  std::string unavailable;  // why this row has no figures
  bool counts_cpu = true;
  bool counts_database = false;
  std::vector<RoundFigures> rounds;
};

// A contender being measured: the processes to charge, started fresh each round.
struct Running {
  // The service or nginx under test; for the direct row it holds only the fake upstream's port.
  Contender contender;
  // Processes whose CPU time, child processes included, is charged to the contender; empty for the
  // direct row, so its CPU reads as zero.
  std::vector<pid_t> charged;
  // The PostgreSQL server process, sampled apart from the charged processes so its share is
  // reported on its own.
  std::optional<pid_t> database;
};

class Bench {
 public:
  Bench(Settings settings, std::string binary) : s_(std::move(settings)), binary_(binary) {}

  int run();

 private:
  using Starter = std::function<hearthkin::Result<Running, std::string>(int round)>;

  // Runs one open-loop load at the given rate and returns its outcome; the CPU figures cover only
  // the measured interval, because the samples are taken in hooks that run_load calls after the
  // warm-up and at the end.
  LoadOutcome measure(const Running& running, double rate, double seconds, double* cpu_ms,
                      double* database_ms) {
    LoadPlan plan;
    plan.port = running.contender.port;
    plan.request = http_post("/v1/chat/completions", kChat, running.contender.authorization);
    plan.rate = rate;
    plan.warmup = ms(s_.warmup_seconds);
    plan.measured = ms(seconds);
    plan.threads = s_.client_threads;
    // Unless set, connections follow the rate within 64 to 4096: 1,000/s gives 100, 300/s gives
    // 64, and 60,000/s gives 4096.
    plan.connections =
        s_.connections > 0 ? s_.connections : std::clamp(static_cast<int>(rate / 10), 64, 4096);
    double cpu_start = 0;
    double cpu_end = 0;
    double db_start = 0;
    double db_end = 0;
    auto sample = [&running](double& cpu, double& db) {
      cpu = 0;
      for (pid_t pid : running.charged)
        cpu += tree_cpu_seconds(pid);
      db = running.database ? tree_cpu_seconds(*running.database) : 0;
    };
    plan.on_measure_start = [&]() { sample(cpu_start, db_start); };
    plan.on_measure_end = [&]() { sample(cpu_end, db_end); };
    LoadOutcome outcome = run_load(plan);
    // Guards against dividing by zero when nothing was measured; for example 2.5 s of CPU over
    // 5,000 calls gives 0.5 ms per call.
    double calls = static_cast<double>(std::max(1L, outcome.measured_calls));
    if (cpu_ms)
      *cpu_ms = (cpu_end - cpu_start) * 1000 / calls;
    if (database_ms)
      *database_ms = (db_end - db_start) * 1000 / calls;
    return outcome;
  }

  // Measures one contender for one round: first base_seconds at 1,000/s for latency, CPU and
  // failures, then the ramp through every configured rate for the highest rate that held.
  RoundFigures measure_round(const Running& running, double base_seconds) {
    RoundFigures figures;
    LoadOutcome base = measure(running, kBaseRate, base_seconds, &figures.cpu_ms_per_call,
                               &figures.database_ms_per_call);
    figures.p50 = base.percentile(0.50);
    figures.p99 = base.percentile(0.99);
    figures.failures = base.failures();
    figures.calls = base.measured_calls;
    figures.behind = base.behind();
    std::printf(
        "    %s: p50 %s, p99 %s, p99.9 %s, slowest answer %s, %ld of %ld failed, "
        "send lag p99 %s%s\n",
        rate_text(kBaseRate).c_str(), ms_text(figures.p50).c_str(), ms_text(figures.p99).c_str(),
        ms_text(base.percentile(0.999)).c_str(),
        ms_text(base.latencies_ms.empty() ? 0 : base.latencies_ms.back()).c_str(), figures.failures,
        base.measured_calls, ms_text(base.send_lag_p99_ms).c_str(),
        base.behind() ? " (the generator fell behind)" : "");
    // The direct row has no process and so no log to quote.
    if (base.failures() > 0 && running.contender.process) {
      figures.log_line = telling_line(running.contender.process->last_lines());
      std::printf("    its log: %s\n", figures.log_line.c_str());
    }
    // Kept only if no step fails; otherwise replaced with the reason for the last step tried.
    figures.ramp_end = "every rate tried held";
    for (double rate : s_.rates) {
      // A busy machine stalls now and then; a step is failed only when it fails twice.
      std::string failed;
      for (int attempt = 0; attempt < 2; ++attempt) {
        LoadOutcome step = measure(running, rate, s_.step_seconds, nullptr, nullptr);
        double p99 = step.percentile(0.99);
        std::printf(
            "    ramp %s: p50 %s, p99 %s, %ld failed, %ld waited for a connection, "
            "send lag p99 %s\n",
            rate_text(rate).c_str(), ms_text(step.percentile(0.5)).c_str(), ms_text(p99).c_str(),
            step.failures(), step.waited_for_connection, ms_text(step.send_lag_p99_ms).c_str());
        std::fflush(stdout);
        // A step also fails when the generator fell behind, so a stalled client cannot be mistaken
        // for a slow contender; the negated comparison makes a NaN p99 fail as well.
        if (step.behind())
          failed = "the generator could not keep " + rate_text(rate);
        else if (!(p99 < kP99Bound))
          failed = rate_text(rate) + " failed (p99 " + ms_text(p99) + ", " +
                   std::to_string(step.failures()) + " failed calls)";
        else
          failed.clear();
        if (failed.empty())
          break;
      }
      // highest_rate keeps the last rate that held, so it stays 0 when the first rate fails twice.
      if (!failed.empty()) {
        figures.ramp_end = failed + ", twice";
        break;
      }
      figures.highest_rate = rate;
    }
    return figures;
  }

  void add_rows();
  void print_table() const;

  // rows_, starters_ and cache_seconds_ are filled together in add_rows and share one index.
  Settings s_;
  std::string binary_;
  // The fake upstream every plain-HTTP contender forwards to; it is started before any row.
  std::unique_ptr<FakeUpstream> plain_;
  std::unique_ptr<FakeUpstream> tls_;
  // Holds the CA and server certificate files, so it must outlive every TLS round; it is removed
  // with the Bench.
  std::unique_ptr<ScratchFolder> certificates_folder_;
  std::string ca_file_;
  // Set when certificates or the TLS upstream could not be made, and becomes the tls row's
  // unavailable reason.
  std::string tls_error_;
  std::string postgres_url_;
  std::vector<Row> rows_;
  std::vector<Starter> starters_;
  std::vector<double> cache_seconds_;
};

// Starts one service process and charges its own process id, so the CPU figures include it and its
// children.
hearthkin::Result<Running, std::string> service(const std::string& binary,
                                                const std::string& upstream_url,
                                                const std::string& database,
                                                std::vector<std::string> extra,
                                                const std::string& email) {
  auto started = start_service({binary, upstream_url, database, std::move(extra), email});
  if (!started)
    return hearthkin::fail(started.error());
  Running running{std::move(*started), {}, {}};
  running.charged.push_back(running.contender.process->pid());
  return running;
}

void Bench::add_rows() {
  std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_->port()) + "/v1";
  // When HK_PROXY_ROWS is set, only the named rows are kept, except "direct", which print_table
  // needs first as the baseline for every other row.
  auto add = [this](Row row, double seconds, Starter starter) {
    if (!s_.rows.empty() && row.key != "direct" &&
        std::find(s_.rows.begin(), s_.rows.end(), row.key) == s_.rows.end())
      return;
    rows_.push_back(std::move(row));
    cache_seconds_.push_back(seconds);
    starters_.push_back(std::move(starter));
  };
  auto email = [](const char* what, int round) {
    return std::string("bench-") + what + "-" + std::to_string(round) + "@example.com";
  };

  add({"direct", "fake upstream, direct (reference)", "", false, false, {}}, s_.seconds,
      [this](int) -> hearthkin::Result<Running, std::string> {
        Running running;
        running.contender.port = plain_->port();
        return running;
      });
  add({"nginx", "nginx, auth_basic {SHA} + proxy_pass, keepalive 64", "", true, false, {}},
      s_.seconds, [this](int) -> hearthkin::Result<Running, std::string> {
        auto started = start_nginx(s_.nginx, plain_->port());
        if (!started)
          return hearthkin::fail(started.error());
        Running running{std::move(*started), {}, {}};
        running.charged.push_back(running.contender.process->pid());
        return running;
      });
  add({"sqlite", "hearthkin-proxy, SQLite", "", true, false, {}}, s_.seconds,
      [this, plain_url, email](int round) {
        return service(binary_, plain_url, "", {}, email("sqlite", round));
      });
  // Added even without a cluster, so the table still shows why it has no figures.
  Row postgres{"postgres", "hearthkin-proxy, PostgreSQL", "", true, true, {}};
  if (postgres_url_.empty())
    postgres.unavailable = "no PostgreSQL cluster (run under tests/proxy/support/with_postgres.sh)";
  add(std::move(postgres), s_.seconds,
      [this, plain_url, email](int round) -> hearthkin::Result<Running, std::string> {
        auto running = service(binary_, plain_url, postgres_url_, {}, email("postgres", round));
        // The database process is found only after the service has started against the same URL.
        if (running)
          running->database = postmaster_of(postgres_url_);
        return running;
      });
  add({"cache", "hearthkin-proxy, SQLite, --credential-cache-seconds 10", "", true, false, {}},
      std::max(s_.seconds, s_.cache_seconds), [this, plain_url, email](int round) {
        return service(binary_, plain_url, "", {"--credential-cache-seconds", "10"},
                       email("cache", round));
      });
  Row tls{"tls", "hearthkin-proxy, SQLite, HTTPS upstream (--upstream-ca)", tls_error_, true, false,
          {}};
  add(std::move(tls), s_.seconds,
      [this, email](int round) -> hearthkin::Result<Running, std::string> {
        std::string url = "https://127.0.0.1:" + std::to_string(tls_->port()) + "/v1";
        auto running = service(binary_, url, "", {"--upstream-ca", ca_file_}, email("tls", round));
        // A build that rejects --upstream-ca is reported with this prefix, which print_table
        // shortens to "not supported by this build".
        if (!running && running.error().find("upstream-ca") != std::string::npos)
          return hearthkin::fail("not supported by this build: " + running.error());
        return running;
      });
}

void Bench::print_table() const {
  std::printf(
      "\n| at 1,000 calls/s | added p50 | added p99 | CPU per call | "
      "highest rate with p99 < 50 ms | failed or non-200 calls |\n");
  std::printf("|---|---|---|---|---|---|\n");
  // Relies on run() having checked that the reference ran in every round.
  const Row& direct = rows_.front();
  std::vector<std::string> notes;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    // Rows that never ran print their reason cut to 120 characters; rows with figures skip this
    // even if a reason was set.
    if (!row.unavailable.empty() && row.rounds.empty()) {
      std::string why = row.unavailable.starts_with("not supported by this build")
                            ? "not supported by this build"
                            : row.unavailable.substr(0, 120);
      std::printf("| %s | %s | | | | |\n", row.name.c_str(), why.c_str());
      continue;
    }
    std::vector<double> p50;
    std::vector<double> p99;
    std::vector<double> cpu;
    std::vector<double> db;
    long failures = 0;
    long calls = 0;
    double lowest_rate = -1;
    std::string ramp_end;
    for (std::size_t i = 0; i < row.rounds.size(); ++i) {
      const RoundFigures& f = row.rounds[i];
      std::string round = "round " + std::to_string(i + 1);
      if (!f.log_line.empty())
        notes.push_back(row.name + ", " + round + ": " + f.log_line);
      if (f.behind)
        notes.push_back(row.name + ", " + round + ": the generator fell behind at " +
                        rate_text(kBaseRate) + " (more than 1 % of calls sent over 10 ms late)");
      // Subtracts the direct row's percentile from the same round, so round-to-round drift of the
      // machine cancels; the direct row subtracts nothing and reports its own values.
      double p50_base = r == 0 ? 0 : direct.rounds.at(i).p50;
      double p99_base = r == 0 ? 0 : direct.rounds.at(i).p99;
      p50.push_back(f.p50 - p50_base);
      p99.push_back(f.p99 - p99_base);
      cpu.push_back(f.cpu_ms_per_call);
      db.push_back(f.database_ms_per_call);
      failures += f.failures;
      calls += f.calls;
      // Keeps the weakest round's rate with the reason its ramp ended, so rounds reaching 8,000/s
      // and 6,000/s report 6,000/s.
      if (lowest_rate < 0 || f.highest_rate < lowest_rate) {
        lowest_rate = f.highest_rate;
        ramp_end = f.ramp_end;
      }
    }
    std::string cpu_text = "—";
    if (row.counts_cpu)
      cpu_text = ms_text(median(cpu));
    if (row.counts_database)
      cpu_text += " + " + ms_text(median(db)) + " in PostgreSQL";
    std::string rate = lowest_rate > 0 ? rate_text(lowest_rate) : "none";
    std::string added50 = ms_text(median(p50));
    std::string added99 = ms_text(median(p99));
    if (r == 0) {
      added50 = "p50 " + added50 + " itself";
      added99 = "p99 " + added99 + " itself";
    }
    std::printf("| %s | %s | %s | %s | %s (%s) | %ld of %ld |\n", row.name.c_str(), added50.c_str(),
                added99.c_str(), cpu_text.c_str(), rate.c_str(), ramp_end.c_str(), failures, calls);
  }
  if (!notes.empty())
    std::printf("\n");
  for (const auto& note : notes)
    std::printf("- %s\n", note.c_str());
}

// Starts the upstreams, builds the rows, runs every available row each round with a fresh
// contender process, then drops incomplete rows and prints the table.
int Bench::run() {
  // Without the plain upstream no row can run, so its failure ends the benchmark; TLS problems
  // only mark the tls row unavailable.
  auto plain = FakeUpstream::start(s_.upstream_threads, std::nullopt);
  if (!plain) {
    std::fprintf(stderr, "proxy_bench: %s\n", plain.error().c_str());
    return 1;
  }
  plain_ = std::move(*plain);
  certificates_folder_ = std::make_unique<ScratchFolder>("hearthkin-bench-ca");
  auto certificates = make_test_certificates(certificates_folder_->path());
  if (certificates) {
    ca_file_ = certificates->ca_file;
    auto tls = FakeUpstream::start(
        s_.upstream_threads,
        FakeUpstream::Tls{certificates->certificate_file, certificates->key_file});
    if (tls)
      tls_ = std::move(*tls);
    else
      tls_error_ = tls.error();
  } else {
    tls_error_ = certificates.error();
  }
  if (const char* url = std::getenv("HEARTHKIN_TEST_POSTGRES_URL"))
    postgres_url_ = url;
  add_rows();

  std::printf(
      "proxy benchmark: %d rounds, %g s at %s (%g s with the short credential cache), "
      "ramp steps of %g s after %g s warm-up, %d client threads, %d upstream threads\n",
      s_.rounds, s_.seconds, rate_text(kBaseRate).c_str(), s_.cache_seconds, s_.step_seconds,
      s_.warmup_seconds, s_.client_threads, s_.upstream_threads);
  for (int round = 0; round < s_.rounds; ++round) {
    std::vector<std::size_t> order(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // Odd rounds run the rows in reverse, so a row's place in the sequence changes between rounds.
    if (round % 2 == 1)
      std::reverse(order.begin(), order.end());
    for (std::size_t index : order) {
      Row& row = rows_[index];
      if (!row.unavailable.empty())
        continue;
      std::printf("round %d, %s\n", round + 1, row.name.c_str());
      std::fflush(stdout);
      auto running = starters_[index](round);
      if (!running) {
        std::printf("    could not start: %s\n", running.error().c_str());
        // A failed start marks the row unavailable and drops its earlier rounds, so later rounds
        // skip it.
        row.unavailable = running.error();
        row.rounds.clear();
        continue;
      }
      // cache_seconds_ gives the cache row its longer 1,000/s phase.
      row.rounds.push_back(measure_round(*running, cache_seconds_[index]));
      if (running->contender.process) {
        // The contender is stopped before the next row starts, so only one of them runs at a time.
        int status = running->contender.process->stop();
        if (status != 0)
          std::printf("    exit status after SIGTERM: %d\n", status);
      }
    }
  }
  // A row that failed to start in a later round keeps no figures; the reference needs all.
  if (rows_.front().rounds.size() != static_cast<std::size_t>(s_.rounds)) {
    std::fprintf(stderr, "proxy_bench: the reference did not run in every round\n");
    return 1;
  }
  for (auto& row : rows_) {
    // Rows with fewer rounds than the reference are dropped, since print_table pairs rounds with
    // the reference by index.
    if (!row.rounds.empty() && row.rounds.size() != rows_.front().rounds.size()) {
      row.unavailable = "did not run in every round";
      row.rounds.clear();
    }
  }
  print_table();
  std::printf(
      "\nAdded p50/p99: medians over rounds of the row's percentile minus the direct "
      "upstream's in the same round; failed calls count as infinitely slow. CPU per "
      "call: utime + stime of the contender's processes over the measured interval. "
      "Highest rate: the lowest over rounds.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: proxy_bench PATH-TO-hearthkin-proxy\n");
    return 2;
  }
  // Ignoring SIGPIPE makes writes to connections the peer has closed fail with an error rather
  // than end the process.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  // Raises the open-file soft limit to the hard limit, since up to 4096 load connections are open
  // at once alongside the upstream's.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Bench bench(read_settings(), argv[1]);
  return bench.run();
}

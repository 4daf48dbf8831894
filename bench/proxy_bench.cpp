// Figures of the chat-proxy service, the real program against an asynchronous fake
// upstream on 127.0.0.1:
//   1. forwarding overhead: p50 and p99 of 200 concurrent chat calls through the service,
//      as a ratio against calling the fake upstream directly;
//   2. 2,000 concurrent chat calls held open against a 5-second upstream: errors, and the
//      service's memory while they are held;
//   3. credentialed requests per second (/auth/validate), credential cache cold and warm.
// usage: proxy_bench PATH-TO-hearthkin-proxy [held-calls]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kReply =
    R"({"id":"b","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"はい"},"finish_reason":"stop"}]})";
const std::string kChat =
    R"({"model":"x","messages":[{"role":"system","content":"You are Hearthkin."},{"role":"user","content":"こんにちは"}],"temperature":0.7})";

// The fake upstream: answers every POST after `delay`, without a thread per call.
class Upstream {
 public:
  Upstream(asio::io_context& io, std::chrono::milliseconds delay)
      : io_(io),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        delay_(delay) {
    acceptor_.listen(4096);
    accept();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }

 private:
  struct Call : std::enable_shared_from_this<Call> {
    explicit Call(tcp::socket s) : stream(std::move(s)), timer(stream.get_executor()) {}
    beast::tcp_stream stream;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec)
        serve(std::make_shared<Call>(std::move(s)));
      accept();
    });
  }
  void serve(std::shared_ptr<Call> call) {
    http::async_read(call->stream, call->buffer, call->request,
                     [this, call](beast::error_code ec, std::size_t) {
                       if (ec)
                         return;
                       call->timer.expires_after(delay_);
                       call->timer.async_wait([this, call](beast::error_code) { answer(call); });
                     });
  }
  void answer(std::shared_ptr<Call> call) {
    call->response.result(200);
    call->response.version(11);
    call->response.set(http::field::content_type, "application/json");
    call->response.keep_alive(call->request.keep_alive());
    call->response.body() = kReply;
    call->response.prepare_payload();
    http::async_write(call->stream, call->response,
                      [this, call](beast::error_code ec, std::size_t) {
                        if (ec || !call->response.keep_alive())
                          return;
                        call->request = {};
                        call->response = {};
                        serve(call);
                      });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::chrono::milliseconds delay_;
};

struct Outcome {
  std::vector<double> ms;
  int errors = 0;
  int statuses_other = 0;
};

// `total` POSTs with at most `concurrency` open at once, each on a connection of its own.
Outcome load(int port, const std::string& path, const std::string& body,
             const std::vector<std::string>& authorizations, int total, int concurrency,
             std::chrono::seconds timeout) {
  asio::io_context io;
  Outcome outcome;
  std::mutex mutex;
  std::atomic<int> started = 0;
  tcp::endpoint target(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

  std::function<void()> next;
  next = [&]() {
    int index = started++;
    if (index >= total)
      return;
    struct Call {
      explicit Call(asio::io_context& io) : stream(io) {}
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::response<http::string_body> response;
      Clock::time_point start = Clock::now();
    };
    auto call = std::make_shared<Call>(io);
    call->request.method(http::verb::post);
    call->request.target(path);
    call->request.version(11);
    call->request.set(http::field::host, "127.0.0.1");
    call->request.set(http::field::content_type, "application/json");
    if (!authorizations.empty())
      call->request.set(http::field::authorization,
                        authorizations[static_cast<std::size_t>(index) % authorizations.size()]);
    call->request.keep_alive(false);
    call->request.body() = body;
    call->request.prepare_payload();
    call->stream.expires_after(timeout);
    auto done = [&, call](bool ok) {
      std::lock_guard hold(mutex);
      if (!ok)
        ++outcome.errors;
      else if (call->response.result_int() != 200)
        ++outcome.statuses_other;
      else
        outcome.ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - call->start).count());
      asio::post(io, next);
    };
    call->stream.async_connect(target, [call, done](beast::error_code ec) {
      if (ec)
        return done(false);
      http::async_write(
          call->stream, call->request, [call, done](beast::error_code ec2, std::size_t) {
            if (ec2)
              return done(false);
            http::async_read(call->stream, call->buffer, call->response,
                             [call, done](beast::error_code ec3, std::size_t) { done(!ec3); });
          });
    });
  };
  for (int i = 0; i < concurrency; ++i)
    asio::post(io, next);
  io.run();
  std::sort(outcome.ms.begin(), outcome.ms.end());
  return outcome;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return sorted[index];
}

// The service as a child process; its stderr is read for the port and the codes.
struct Service {
  pid_t pid = -1;
  int port = 0;
  FILE* err = nullptr;
  std::vector<std::string> lines;

  std::string wait_for(const std::regex& pattern) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, err)) {
      std::string line(buffer);
      lines.push_back(line);
      if (std::regex_search(line, pattern))
        return line;
    }
    return {};
  }
  long kib(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0)
        return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
  }
};

Service start_service(const std::string& binary, const std::string& data, int upstream_port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0)
    std::exit(1);
  Service service;
  service.pid = ::fork();
  if (service.pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    std::string upstream = "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1";
    std::string xdg = "XDG_DATA_HOME=" + data;
    std::string home = "HOME=" + data;
    char* envp[] = {xdg.data(), home.data(), nullptr};
    ::execle(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--upstream-url",
             upstream.c_str(), "--chat-model", "bench", "--daily-limit", "1000000",
             "--max-connections", "10000", "--code-requests-per-client", "100000",
             static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  service.err = ::fdopen(pipe_fds[0], "r");
  std::string line = service.wait_for(std::regex("listening on http://[^:]+:[0-9]+"));
  std::smatch match;
  if (!std::regex_search(line, match, std::regex(":([0-9]+)\\s*$"))) {
    std::fprintf(stderr, "proxy_bench: the service did not start\n");
    std::exit(1);
  }
  service.port = std::stoi(match[1]);
  // Keep reading its log so that it never blocks on a full pipe.
  return service;
}

std::string register_account(Service& service, const std::string& email) {
  auto post = [&](const std::string& path, const std::string& body) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(service.port)));
    http::request<http::string_body> request(http::verb::post, path, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.body();
  };
  post("/auth/request", "{\"email\":\"" + email + "\"}");
  std::string line = service.wait_for(std::regex("registration code for " + email));
  std::string code = line.substr(line.find_last_of(' ') + 1, 6);
  std::string answer = post("/auth/verify", "{\"code\":\"" + code + "\",\"email\":\"" + email +
                                                "\",\"password\":\"bench password\"}");
  std::smatch match;
  std::regex_search(answer, match, std::regex("\"accountId\":\"([^\"]+)\""));
  return match[1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: proxy_bench PATH-TO-hearthkin-proxy [held-calls]\n");
    return 2;
  }
  int held = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  asio::io_context upstream_io;
  Upstream upstream(upstream_io, std::chrono::milliseconds(0));
  auto guard = asio::make_work_guard(upstream_io);
  std::vector<std::thread> upstream_threads;
  for (int i = 0; i < 2; ++i)
    upstream_threads.emplace_back([&]() { upstream_io.run(); });

  char data_template[] = "/tmp/hearthkin-proxy-bench.XXXXXX";
  std::string data = ::mkdtemp(data_template);
  Service service = start_service(argv[1], data, upstream.port());
  std::string id = register_account(service, "bench@example.com");
  std::string auth = "Basic " + hearthkin::base64_encode(std::string_view(id + ":bench password"));
  std::thread drain_log([&]() {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, service.err)) {
    }
  });

  std::printf("hearthkin-proxy benchmark (%u cores)\n", std::thread::hardware_concurrency());
  // 1. Overhead.
  load(upstream.port(), "/v1/chat/completions", kChat, {}, 400, 200, std::chrono::seconds(30));
  Outcome direct =
      load(upstream.port(), "/v1/chat/completions", kChat, {}, 4000, 200, std::chrono::seconds(30));
  load(service.port, "/v1/chat/completions", kChat, {auth}, 400, 200, std::chrono::seconds(30));
  Outcome proxied = load(service.port, "/v1/chat/completions", kChat, {auth}, 4000, 200,
                         std::chrono::seconds(30));
  std::printf("forwarding, 200 concurrent, 4000 calls:\n");
  std::printf("  direct   p50 %.2f ms  p99 %.2f ms  (errors %d)\n", percentile(direct.ms, 0.5),
              percentile(direct.ms, 0.99), direct.errors + direct.statuses_other);
  std::printf("  proxied  p50 %.2f ms  p99 %.2f ms  (errors %d)\n", percentile(proxied.ms, 0.5),
              percentile(proxied.ms, 0.99), proxied.errors + proxied.statuses_other);
  std::printf("  ratio    p50 %.2fx  p99 %.2fx\n",
              percentile(proxied.ms, 0.5) / std::max(0.001, percentile(direct.ms, 0.5)),
              percentile(proxied.ms, 0.99) / std::max(0.001, percentile(direct.ms, 0.99)));

  // 2. Calls held open against a slow upstream.
  upstream.set_delay(std::chrono::milliseconds(5000));
  long idle_rss = service.kib("VmRSS:");
  std::atomic<long> peak_rss = 0;
  std::atomic<bool> holding = true;
  std::thread sampler([&]() {
    while (holding) {
      peak_rss = std::max(peak_rss.load(), service.kib("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto started = Clock::now();
  Outcome slow = load(service.port, "/v1/chat/completions", kChat, {auth}, held, held,
                      std::chrono::seconds(60));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  holding = false;
  sampler.join();
  std::printf(
      "%d concurrent calls against a 5 s upstream: %zu ok, %d errors, %d other statuses, "
      "%.1f s in all\n",
      held, slow.ms.size(), slow.errors, slow.statuses_other, seconds);
  std::printf("  service memory: %ld KiB idle, %ld KiB peak RSS while held (%.1f KiB a call)\n",
              idle_rss, peak_rss.load(),
              held > 0 ? static_cast<double>(peak_rss.load() - idle_rss) / held : 0.0);

  // 3. Credential checks per second. Cold: the address typed in a fresh letter case each
  // time is a fresh cache key, so every check runs Argon2id.
  std::vector<std::string> cold_auth;
  for (int i = 0; i < 64; ++i) {
    std::string email = "bench@example.com";
    for (std::size_t c = 0; c < 6; ++c) {
      if ((i >> c) & 1)
        email[c] = static_cast<char>(std::toupper(email[c]));
    }
    cold_auth.push_back("Basic " +
                        hearthkin::base64_encode(std::string_view(email + ":bench password")));
  }
  auto rate = [&](const std::vector<std::string>& auths, int total) {
    auto t0 = Clock::now();
    Outcome o =
        load(service.port, "/auth/validate", "", auths, total, 16, std::chrono::seconds(60));
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return std::pair{o.ms.size() / s, o.errors + o.statuses_other};
  };
  auto [cold, cold_errors] = rate(cold_auth, 64);
  auto [warm, warm_errors] = rate({auth}, 4000);
  std::printf("credentialed requests per second (/auth/validate, 16 concurrent):\n");
  std::printf("  cache cold %.0f/s (errors %d), cache warm %.0f/s (errors %d)\n", cold, cold_errors,
              warm, warm_errors);

  ::kill(service.pid, SIGTERM);
  int status = 0;
  ::waitpid(service.pid, &status, 0);
  drain_log.join();
  std::printf("service exit status after SIGTERM: %d\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  guard.reset();
  upstream_io.stop();
  for (auto& t : upstream_threads)
    t.join();
  std::string cleanup = "rm -rf " + data;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

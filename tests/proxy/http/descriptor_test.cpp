// The program under a low descriptor limit, against a model server that holds every
// upload: the connections it takes are the ones it has descriptors for, and a newcomer
// past them is refused at once. Distinct loopback addresses stand for distinct clients.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using testing::cpu_seconds;

using testing::basic;
using testing::chat_body;
using testing::connect_from;
using testing::ProxyProcess;
using testing::raw_post;
using testing::RawAnswer;
using testing::read_answer;
using testing::send_all;
using Clock = std::chrono::steady_clock;

// A model server that answers a chat at once and holds every transcription until let go.
class SlowTranscriptions {
 public:
  SlowTranscriptions() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server_.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"やあ"},"finish_reason":"stop"}]})",
          "application/json");
    });
    server_.Post("/v1/audio/transcriptions",
                 [this](const httplib::Request&, httplib::Response& res) {
                   std::unique_lock hold(mutex_);
                   ++held_;
                   released_.wait_for(hold, std::chrono::seconds(120), [this] { return let_go_; });
                   res.set_content("こんにちは", "text/plain; charset=utf-8");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SlowTranscriptions() {
    let_go();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int held() {
    std::lock_guard hold(mutex_);
    return held_;
  }
  void let_go() {
    std::lock_guard hold(mutex_);
    let_go_ = true;
    released_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  int held_ = 0;
  bool let_go_ = false;
};

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class DescriptorTest : public testing::ProxyServiceTest {};

TEST_F(DescriptorTest, UploadsPastTheDescriptorsAreRefusedAtOnceAndNoneTakenFails) {
  SlowTranscriptions upstream;
  std::vector<std::string> args = {"--listen",
                                   "127.0.0.1:0",
                                   "--threads",
                                   "1",
                                   "--uploads-per-account",
                                   "1000",
                                   "--daily-transcription-limit",
                                   "1000"};
  for (const std::string& a : upstream_args(upstream.base_url()))
    args.push_back(a);
  // 256 descriptors: fewer than the uploads below would hold, each with its connection, its
  // temporary file and its upstream connection.
  ProxyProcess proxy(args, home_, {}, 256);
  ASSERT_TRUE(proxy.start());
  const int port = proxy.port();
  std::string id = register_account(proxy, "uploads@example.com", "secret password");
  const std::string auth = "Authorization: " + basic(id, "secret password");
  const std::string chat =
      raw_post("/v1/chat/completions", {auth, "Content-Type: application/json"}, chat_body());
  // A chat on a connection of its own: how long until it was answered, or refused.
  auto victim = [&](const std::string& source, std::chrono::milliseconds limit) {
    auto begun = Clock::now();
    int fd = connect_from(source, port);
    RawAnswer answer;
    if (fd >= 0 && send_all(fd, chat))
      answer = read_answer(fd, limit);
    bool refused = answer.status == 0 && fd >= 0 && testing::closed_by_service(fd, limit);
    if (fd >= 0)
      ::close(fd);
    return std::tuple{answer.status, refused, ms_since(begun)};
  };
  long long quiet_ms = 0;
  for (int i = 0; i < 3; ++i) {
    auto [status, refused, ms] = victim("127.0.60.1", std::chrono::seconds(30));
    ASSERT_EQ(status, 200);
    quiet_ms = std::max(quiet_ms, ms);
  }

  // Eighty uploads from twenty addresses, each past what a body keeps in memory.
  const std::string form_head =
      "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
      "Content-Type: audio/webm\r\n\r\n";
  const std::string form = form_head + std::string(80 * 1024, 'A') + "\r\n--bnd--\r\n";
  const std::string upload = raw_post(
      "/v1/audio/transcriptions", {auth, "Content-Type: multipart/form-data; boundary=bnd"}, form);
  constexpr int uploads = 80;
  std::vector<int> fds;
  for (int i = 0; i < uploads; ++i) {
    int fd = connect_from("127.0.61." + std::to_string(1 + i % 20), port);
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    send_all(fd, upload);
    fds.push_back(fd);
  }
  std::vector<std::future<RawAnswer>> answers;
  for (int fd : fds)
    answers.push_back(
        std::async(std::launch::async, [fd] { return read_answer(fd, std::chrono::seconds(90)); }));
  // Until every upload is held upstream or was turned away.
  auto settled = [&] {
    int done = 0;
    for (auto& a : answers)
      done += a.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    return upstream.held() + done >= uploads;
  };
  for (auto until = Clock::now() + std::chrono::seconds(20); !settled() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A newcomer now has its answer or its refusal about as soon as when all was quiet.
  const auto victim_limit = std::chrono::milliseconds(std::max<long long>(2000, 50 * quiet_ms));
  auto [status, refused, ms] = victim("127.0.60.2", victim_limit);
  EXPECT_TRUE(status == 200 || refused)
      << "the newcomer waited " << ms << " ms (quiet " << quiet_ms << " ms) for nothing";
  EXPECT_LE(ms, 50 * std::max<long long>(quiet_ms, 20)) << "quiet " << quiet_ms << " ms";
  if (refused) {
    EXPECT_TRUE(proxy.wait_for_line(std::regex("[1-9][0-9]* refused with all [0-9]+ slots taken"),
                                    std::chrono::seconds(15)))
        << "no line tells of the refusal";
  }

  // Every upload taken is answered once the model server lets go; none failed for want of
  // a descriptor.
  upstream.let_go();
  int answered = 0;
  int turned_away = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    RawAnswer answer = answers[i].get();
    if (answer.status == 200)
      ++answered;
    else if (answer.status == 0)
      ++turned_away;
    else
      ADD_FAILURE() << "upload " << i << ": " << answer.status << " " << answer.body;
    ::close(fds[i]);
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(answered + turned_away, uploads);
  for (const std::string& line : proxy.lines())
    EXPECT_EQ(line.find("Too many open files"), std::string::npos) << line;
}

TEST_F(DescriptorTest, OutOfDescriptorsAnywayANewcomerIsRefusedAtOnceNotLeftWaiting) {
  ProxyProcess proxy({"--listen", "127.0.0.1:0"}, home_);
  ASSERT_TRUE(proxy.start());
  const int port = proxy.port();
  const std::string call =
      "POST /auth/validate HTTP/1.1\r\nHost: proxy\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
  long long quiet_ms = 0;
  for (int i = 0; i < 3; ++i) {
    auto begun = Clock::now();
    ASSERT_EQ(testing::exchange_from("127.0.62.1", port, call).status, 200);
    quiet_ms = std::max(quiet_ms, ms_since(begun));
  }
  // Something else took every descriptor the count left free: here, the limit is lowered
  // to what the program has open.
  rlimit before{};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A new descriptor takes the lowest number free, and the limit bounds the number.
  std::set<rlim_t> numbers;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(proxy.pid()) + "/fd"))
    numbers.insert(std::stoul(entry.path().filename().string()));
  rlim_t lowest_free = 0;
  while (numbers.contains(lowest_free))
    ++lowest_free;
  rlimit lowered{lowest_free, before.rlim_max};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  const auto limit = std::chrono::milliseconds(std::max<long long>(2000, 50 * quiet_ms));
  auto begun = Clock::now();
  int fd = connect_from("127.0.62.2", port);
  ASSERT_GE(fd, 0);
  send_all(fd, call);
  EXPECT_EQ(read_answer(fd, limit).status, 0) << "served without a descriptor";
  EXPECT_TRUE(testing::closed_by_service(fd, limit))
      << "the newcomer waited " << ms_since(begun) << " ms (quiet " << quiet_ms << " ms)";
  ::close(fd);
  EXPECT_TRUE(proxy.wait_for_line(std::regex("[1-9][0-9]* refused with no descriptor free"),
                                  std::chrono::seconds(15)));
  // Still without a descriptor, it waits for the next newcomer rather than trying again and
  // again.
  double cpu_before = cpu_seconds(proxy.pid());
  auto quiet_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double wall = std::chrono::duration<double>(Clock::now() - quiet_from).count();
  EXPECT_LE(cpu_seconds(proxy.pid()) - cpu_before, wall / 10) << "it spins without descriptors";

  // With descriptors again, newcomers are served.
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(testing::exchange_from("127.0.62.3", port, call).status, 200);
}

}  // namespace
}  // namespace hearthkin::proxy

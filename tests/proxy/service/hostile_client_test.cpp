// The service against clients that do not play fair, each attack run on the real
// program as a process. Distinct loopback addresses (127.0.0.x) stand for distinct clients.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fake_upstream.h"
#include "hash_pace.h"
#include "movable_clock.h"
#include "process_stats.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "raw_http_server.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using testing::cpu_seconds;
using testing::status_kb;

using nlohmann::json;
using testing::Answer;
using testing::basic;
using testing::chat_body;
using testing::closed_by_service;
using testing::connect_from;
using testing::FakeUpstream;
using testing::HashPace;
using testing::MovableClock;
using testing::post;
using testing::ProxyProcess;
using testing::raw_post;
using testing::RawAnswer;
using testing::read_answer;
using testing::request_head;
using testing::send_all;
using Clock = std::chrono::steady_clock;

// What this file's attacks wait for one answer on a quiet machine; answers that come after
// hashing are given more on a slow one (HashPace).
constexpr std::chrono::milliseconds answer_limit = std::chrono::seconds(20);

// Builds a raw POST from the path, header lines and body, and sends it from the given loopback
// source address. It waits at most `limit` for the answer, which defaults to answer_limit (20 s).
// Unlike `post`, it lets each attack pick the address it comes from.
RawAnswer exchange_from(const std::string& source, int port, const std::string& path,
                        const std::vector<std::string>& headers, const std::string& body,
                        std::chrono::milliseconds limit = answer_limit) {
  return testing::exchange_from(source, port, raw_post(path, headers, body), limit);
}

// A one-part multipart body with the boundary "bnd" that form_type names. Its exact size is passed
// to request_head as the declared length, so the service reads no more than this form.
std::string transcription_form() {
  return "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
         "Content-Type: audio/webm\r\n\r\nWEBM\r\n--bnd--\r\n";
}

// Adds nothing of its own. start, register_account, upstream_args and home_ come from
// ProxyServiceTest, and GuessingTest derives from this class.
class HostileClientTest : public testing::ProxyServiceTest {};

// The daily transcription limit is 1, so the one accepted upload uses it up. Every refused case
// declares a 24 MB body but sends only the head. An answer therefore has to come from the headers
// alone, because the body never arrives.
TEST_F(HostileClientTest, RefusedUploadsAreAnsweredFromTheHeaderAndNeverRead) {
  FakeUpstream upstream;
  auto args = upstream_args(upstream.base_url());
  args.insert(args.end(), {"--daily-transcription-limit", "1"});
  auto proxy = start(args);
  std::string id = register_account(*proxy, "up@example.com", "secret password");
  // 24 MiB, or 25,165,824 bytes. This matches the 24 chunks of 1 MiB that each pusher below tries
  // to send.
  const std::size_t big = 24u * 1024 * 1024;
  const std::string form_type = "Content-Type: multipart/form-data; boundary=bnd";

  // A wrong password, or none: answered at once, no 100, the body never wanted.
  struct Case {
    std::string authorization;
    int status;
  };
  // A wrong password and no Authorization header both get 401. closed_by_service then checks that
  // the service ends the connection itself within 10 s, rather than waiting for the 24 MB it was
  // promised.
  for (const Case& c : std::vector<Case>{{basic(id, "wrong password"), 401}, {"", 401}}) {
    int fd = connect_from("127.0.0.2", proxy->port());
    ASSERT_GE(fd, 0);
    std::vector<std::string> headers = {form_type, "Expect: 100-continue"};
    if (!c.authorization.empty())
      headers.push_back("Authorization: " + c.authorization);
    // Only the head goes out. With "Expect: 100-continue" the client holds the body back until the
    // service asks for it.
    ASSERT_TRUE(send_all(fd, request_head("/v1/audio/transcriptions", headers, big)));
    RawAnswer answer = read_answer(fd, answer_limit);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_TRUE(closed_by_service(fd, std::chrono::seconds(10)));
    ::close(fd);
  }

  // The right password: 100 Continue, then the upload is read and forwarded.
  std::string form = transcription_form();
  int fd = connect_from("127.0.0.2", proxy->port());
  ASSERT_TRUE(send_all(fd, request_head("/v1/audio/transcriptions",
                                        {form_type, "Expect: 100-continue",
                                         "Authorization: " + basic(id, "secret password")},
                                        form.size())));
  // The interim 100 is read as an answer of its own. Only then is the form sent, and the final 200
  // is read after it on the same connection.
  EXPECT_EQ(read_answer(fd, answer_limit).status, 100);
  ASSERT_TRUE(send_all(fd, form));
  EXPECT_EQ(read_answer(fd, answer_limit).status, 200);
  ::close(fd);

  // Past the daily transcription limit: 429 before the body, and nothing forwarded.
  fd = connect_from("127.0.0.2", proxy->port());
  // The one upload allowed today has been counted, so this one is refused with 429. Its declared
  // 24 MB body is never sent.
  ASSERT_TRUE(send_all(fd, request_head("/v1/audio/transcriptions",
                                        {form_type, "Expect: 100-continue",
                                         "Authorization: " + basic(id, "secret password")},
                                        big)));
  RawAnswer over = read_answer(fd, answer_limit);
  EXPECT_EQ(over.status, 429);
  EXPECT_NE(over.body.find("Daily limit exceeded"), std::string::npos);
  ::close(fd);
  // Only the accepted upload reached the fake server. Neither the 401s nor the 429 was forwarded.
  EXPECT_EQ(upstream.calls().size(), 1u);

  // Forty clients pushing 24 MB each with a wrong password, without waiting for an
  // answer, leave the service's memory as it was. Password hashing takes its own memory
  // while it runs: let the peak include that first.
  std::vector<std::thread> warm;
  // Eight wrong-password checks, with passwords "wrong 0" to "wrong 7", run before the peak is
  // measured. The baseline then already includes the memory that hashing takes while it runs.
  for (int i = 0; i < 8; ++i)
    warm.emplace_back([&, i]() {
      post(proxy->base_url(), "/auth/validate", "", id, "wrong " + std::to_string(i));
    });
  for (auto& t : warm)
    t.join();
  // VmHWM is the process's peak resident size, in kB. Comparing two peaks catches a body that was
  // buffered and then freed, which a current-size reading would miss.
  long before = status_kb(proxy->pid(), "VmHWM");
  std::vector<std::thread> pushers;
  std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 40; ++i) {
    pushers.emplace_back([&, i]() {
      int c = connect_from("127.0.0." + std::to_string(10 + i), proxy->port());
      if (c < 0)
        return;
      // A 5 s send time-out makes send_all fail, instead of blocking the thread, once the service
      // stops reading or closes the connection.
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string head = request_head("/v1/audio/transcriptions",
                                      {form_type, "Authorization: " + basic(id, "wrong")}, big);
      if (send_all(c, head)) {
        // Up to 24 chunks of 1 MiB, which is the whole declared body. The loop stops at the first
        // chunk that cannot be sent.
        for (int k = 0; k < 24 && send_all(c, chunk); ++k) {
        }
      }
      ::close(c);
    });
  }
  for (auto& t : pushers)
    t.join();
  long after = status_kb(proxy->pid(), "VmHWM");
  // The threshold is 100 × 1024 kB, or 100 MiB. Forty bodies held whole would need about 40 × 24 =
  // 960 MiB.
  EXPECT_LT(after - before, 100 * 1024) << "peak grew from " << before << " kB to " << after;
  // Still serving.
  EXPECT_EQ(post(proxy->base_url(), "/auth/validate", "", id, "secret password").status, 200);
}

TEST_F(HostileClientTest, OneAddressCannotHoldEveryConnection) {
  auto proxy = start({"--max-connections-per-client", "8"});
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_from("127.0.0.2", proxy->port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Make sure the service has taken all eight before the ninth.
  for (int fd : held) {
    // Each held connection gets a request with a two-byte body "{}". Its answer shows that the
    // service has taken that connection before the ninth is opened. The connections stay open
    // afterwards.
    ASSERT_TRUE(send_all(fd, request_head("/auth/request", {}, 2) + "{}"));
    EXPECT_EQ(read_answer(fd, answer_limit).status, 400);
  }
  int ninth = connect_from("127.0.0.2", proxy->port());
  ASSERT_GE(ninth, 0);
  // The ninth connection is accepted by the kernel, so the test checks that the service itself
  // closes it within 10 s.
  EXPECT_TRUE(closed_by_service(ninth, std::chrono::seconds(10)));
  ::close(ninth);
  // Another address is served meanwhile.
  EXPECT_EQ(exchange_from("127.0.0.3", proxy->port(), "/auth/request", {}, "{}").status, 400);
  for (int fd : held)
    ::close(fd);
  // Once they are gone, the first address is served again.
  RawAnswer again;
  // Closing the held sockets reaches the service asynchronously. The test therefore retries up to
  // 100 times with 50 ms pauses, about 5 s in all, while the status is 0, which means no answer
  // came.
  for (int i = 0; i < 100 && again.status == 0; ++i) {
    again = exchange_from("127.0.0.2", proxy->port(), "/auth/request", {}, "{}");
    if (again.status == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(again.status, 400);
}

TEST_F(HostileClientTest, ConnectionsBeyondTheDescriptorLimitNeitherSpinNorStarve) {
  // This test starts the process directly rather than through `start`, with one thread and the
  // extra argument 160. The start-up log must say that the --max-connections value of 4096 was
  // lowered.
  ProxyProcess proxy({"--listen", "127.0.0.1:0", "--threads", "1"}, home_, {}, 160);
  ASSERT_TRUE(proxy.start());
  bool warned = false;
  for (const std::string& line : proxy.lines())
    warned = warned || line.find("--max-connections 4096 lowered to") != std::string::npos;
  EXPECT_TRUE(warned);
  // Far more connections than descriptors, from many addresses.
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    int fd = connect_from("127.0.1." + std::to_string(1 + i % 250), proxy.port());
    if (fd >= 0)
      held.push_back(fd);
  }
  // The process's CPU time is measured over a 2 s idle window. With every descriptor in use, a
  // loop that keeps retrying accept would use far more than 0.5 s.
  double cpu_before = cpu_seconds(proxy.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double cpu_used = cpu_seconds(proxy.pid()) - cpu_before;
  EXPECT_LT(cpu_used, 0.5) << "the accept loop spun";
  for (int fd : held)
    ::close(fd);
  RawAnswer answer;
  // After the flood is closed, the test retries up to 100 × 100 ms until an ordinary request from
  // a fresh address gets its 400 again.
  for (int i = 0; i < 100 && answer.status == 0; ++i) {
    answer = exchange_from("127.0.0.2", proxy.port(), "/auth/request", {}, "{}");
    if (answer.status == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer.status, 400);
}

// The fake server takes 8 s and the drain allows 1 s, so the call is still under way when the
// drain runs out of time.
TEST_F(HostileClientTest, SigtermWithACallPastTheDrainTimeExitsInTimeAndSaysItCutIt) {
  FakeUpstream upstream;
  upstream.set_delay(std::chrono::milliseconds(8000));
  auto args = upstream_args(upstream.base_url());
  args.insert(args.end(), {"--drain-timeout", "1"});
  auto proxy = start(args);
  std::string id = register_account(*proxy, "late@example.com", "secret password");
  auto call = std::async(std::launch::async, [&] {
    return post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  });
  // Waits up to 400 × 25 ms = 10 s for the call to reach the fake server, so that SIGTERM finds
  // exactly one call in flight.
  for (int i = 0; i < 400 && upstream.in_flight() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(upstream.in_flight(), 1);
  auto signalled = Clock::now();
  proxy->signal(SIGTERM);
  // 1: ended by itself, having cut a request; -1 would be a signal.
  EXPECT_EQ(proxy->wait_exit(), 1);
  // The limit is 4 s: the 1 s drain plus margin, and well short of the 8 s that the upstream would
  // have taken.
  EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(4000));
  // Waits for the client thread before the scope ends, since its lambda refers to `proxy` by
  // reference. Its status is not checked.
  call.get();
}

TEST_F(HostileClientTest, ForwardedForCountsOnlyFromTrustedProxies) {
  auto proxy =
      start({"--trusted-proxy", "127.0.0.5,10.0.0.0/8", "--code-requests-per-client", "2"});
  // Each request asks for a code for a new address, xff0, xff1 and so on, as n counts up. The
  // X-Forwarded-For header is added only when `forwarded` is not empty.
  auto request_from = [&](const std::string& peer, const std::string& forwarded, int n) {
    std::vector<std::string> headers;
    if (!forwarded.empty())
      headers.push_back("X-Forwarded-For: " + forwarded);
    return exchange_from(peer, proxy->port(), "/auth/request", headers,
                         json{{"email", "xff" + std::to_string(n) + "@example.com"}}.dump())
        .status;
  };
  struct Case {
    std::string peer;
    std::string forwarded;
    int status;
  };
  const std::vector<Case> cases = {
      // Behind the proxy, each client has its own count.
      {"127.0.0.5", "203.0.113.7", 200},
      {"127.0.0.5", "203.0.113.7", 200},
      {"127.0.0.5", "203.0.113.7", 429},
      {"127.0.0.5", "203.0.113.8", 200},
      // The right-most untrusted entry names the client, whatever the client wrote before it.
      {"127.0.0.5", "198.51.100.1, 203.0.113.8, 10.1.2.3", 200},
      {"127.0.0.5", "198.51.100.1, 203.0.113.8, 10.1.2.3", 429},
      // From anyone else the header means nothing.
      {"127.0.0.6", "203.0.113.9", 200},
      {"127.0.0.6", "203.0.113.10", 200},
      {"127.0.0.6", "203.0.113.11", 429},
  };
  // n runs from 0 to 8, one new email for each case.
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(request_from(c.peer, c.forwarded, n++), c.status) << c.peer << " " << c.forwarded;
  proxy->stop();
  bool logged = false;
  for (const std::string& line : proxy->lines())
    logged = logged || line.find(" 203.0.113.7 POST /auth/request 429 ") != std::string::npos;
  EXPECT_TRUE(logged) << "the log names the client behind the proxy";
}

// Each case runs a raw server that returns the same fixed reply to every request. Three calls
// under a daily limit of 1 all getting 502 shows that no failed call kept the turn.
TEST_F(HostileClientTest, UpstreamRefusalsBecomeOurOwn502AndGiveTheTurnBack) {
  struct Case {
    std::string reply;
    std::string logged;
  };
  // Each expected log text is matched as a substring. In the first case the key from upstream must
  // appear as "***". In the 429 case, the 30-byte body only needs to be logged at least as far as
  // "rate limit".
  const std::vector<Case> cases = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 61\r\n\r\n"
       "{\"error\":\"Incorrect API key provided: upstream-secret. Fix.\"}",
       "upstream answered 401: {\"error\":\"Incorrect API key provided: ***. Fix.\"}"},
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 30\r\n\r\nrate limit: Daily limit exceed",
       "upstream answered 429: rate limit"},
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n",
       "upstream answered 302"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       "upstream answered 500: oops"},
  };
  // The client's 502 must carry none of upstream's status numbers or wording. The word boundaries
  // keep a number such as 401 from matching inside a longer run of digits.
  const std::regex page_patterns("\\b401\\b|Unauthorized|\\b429\\b|Daily limit exceeded|rate limit",
                                 std::regex::icase);
  for (const Case& c : cases) {
    hearthkin::testing::RawHttpServer refusing(
        [&](const hearthkin::testing::RawHttpServer::Request&) { return c.reply; });
    auto args = upstream_args(refusing.base_url() + "/v1");
    args.insert(args.end(), {"--daily-limit", "1"});
    auto proxy = start(args);
    std::string id = register_account(*proxy, "r@example.com", "secret password");
    // With a limit of one, every failed call must have given its turn back.
    for (int i = 0; i < 3; ++i) {
      Answer answer =
          post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
      EXPECT_EQ(answer.status, 502) << c.reply;
      EXPECT_FALSE(std::regex_search(answer.body, page_patterns)) << answer.body;
      EXPECT_EQ(answer.body.find("upstream-secret"), std::string::npos);
    }
    proxy->stop();
    bool logged = false;
    for (const std::string& line : proxy->lines()) {
      logged = logged || line.find(c.logged) != std::string::npos;
      // Every log line is checked for the raw key, not only the line that the case looks for.
      EXPECT_EQ(line.find("upstream-secret"), std::string::npos) << line;
    }
    EXPECT_TRUE(logged) << c.logged;
    std::filesystem::remove_all(home_ / "com.orrindale-v.hearthkin-proxy");
  }
}

// Requests with index 0 and 1 get no answer at all; from index 2 on, a 200 with empty content is
// returned. Under a limit of 1: two 502s that give their turn back, one 200 that uses the turn,
// and then 429.
TEST_F(HostileClientTest, AFailedCallLeavesTheTurnAndASuccessfulOneTakesIt) {
  hearthkin::testing::RawHttpServer flaky([](const hearthkin::testing::RawHttpServer::Request& r) {
    if (r.index < 2)
      return std::optional<std::string>();  // no answer at all
    return std::optional<std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
        "{\"choices\":[{\"message\":{\"content\":\"\"}}]}");
  });
  auto args = upstream_args(flaky.base_url() + "/v1");
  args.insert(args.end(), {"--daily-limit", "1"});
  auto proxy = start(args);
  std::string id = register_account(*proxy, "f@example.com", "secret password");
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(
        post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password").status);
  EXPECT_EQ(statuses, (std::vector<int>{502, 502, 200, 429}));
}

TEST_F(HostileClientTest, UpstreamHostCarriesThePortAndLogLinesStayPrintable) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "h@example.com", "secret password");
  ASSERT_EQ(
      post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password").status,
      200);
  ASSERT_EQ(upstream.calls().size(), 1u);
  // Takes the port from the base URL: the text after the last ':' up to the first '/'. For a base
  // URL ending in ":40123/v1" this gives "40123".
  std::string port = upstream.base_url().substr(upstream.base_url().rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  EXPECT_EQ(upstream.calls()[0].host, "127.0.0.1:" + port);

  // 8-bit CSI, NEL, U+2028 and U+202E in the request line.
  std::string path =
      "/x\x9b"
      "31m\xc2\x85\xe2\x80\xa8\xe2\x80\xae";
  int fd = connect_from("127.0.0.9", proxy->port());
  ASSERT_TRUE(send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: p\r\nContent-Length: 0\r\n\r\n"));
  // The odd path matches no route, so 404. The request is only there so that its line reaches the
  // log.
  EXPECT_EQ(read_answer(fd, std::chrono::seconds(5)).status, 404);
  ::close(fd);
  proxy->stop();
  bool seen = false;
  for (const std::string& line : proxy->lines()) {
    // Every byte of every log line must be printable ASCII, 0x20 to 0x7e. A byte of 0x80 or more
    // fails one of the two bounds whether plain char is signed or unsigned.
    for (char c : line)
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte in: " << line;
    seen = seen || line.find(" 127.0.0.9 ") != std::string::npos;
  }
  EXPECT_TRUE(seen) << "the client's address is logged";
}

// Many clients guessing at once: each wrong password is a hash, and a signed-in user
// must not wait behind them.
TEST_F(HostileClientTest, HashingNeverHoldsUpASignedInUser) {
  // The owner makes one successful call first, so the timed call below comes from a user the
  // service has already seen sign in.
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "busy@example.com", "secret password");
  ASSERT_EQ(
      post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password").status,
      200);
  // Counts the guessers whose answer was 503. It is atomic because 256 threads increment it.
  std::atomic<int> refused_at_once = 0;
  std::vector<std::thread> guessers;
  // 256 guesses, each under its own unknown name, coming from 250 addresses (i % 250). The
  // per-address throttle of ten failures does not stop any of them.
  for (int i = 0; i < 256; ++i) {
    guessers.emplace_back([&, i]() {
      RawAnswer answer = exchange_from(
          "127.0.2." + std::to_string(1 + i % 250), proxy->port(), "/auth/validate",
          {"Authorization: " + basic("guess" + std::to_string(i) + "@example.com", "wrong")}, "");
      if (answer.status == 503)
        ++refused_at_once;
    });
  }
  // 200 ms lets the guesses arrive and fill the hashing queue before the timed call starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto begun = Clock::now();
  Answer chat = post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  auto took = Clock::now() - begun;
  for (auto& t : guessers)
    t.join();
  EXPECT_EQ(chat.status, 200);
  // Behind 256 hashes of ~0.1 s on the shared workers this took many seconds.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_GT(refused_at_once.load(), 0) << "a full hash queue answers 503";
}

// The listener gets a kernel-chosen port, since the zeroed address has port 0, and it never calls
// accept. The kernel still completes up to 64 connections into the backlog, so the mail client
// connects but never hears a greeting.
TEST_F(HostileClientTest, AMailServerThatNeverAnswersHoldsUpOnlyCodeRequests) {
  // Accepts and then says nothing, like a mail server gone quiet.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  socklen_t size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  auto proxy = start({"--mail", "smtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                      "--mail-from", "noreply@hearthkin.test"});
  // Measures how long one password hash takes on this machine. limit_for then widens a
  // quiet-machine time limit by that pace.
  auto pace = HashPace::measure(proxy->port(), "127.0.0.32");
  ASSERT_TRUE(pace.has_value());
  // A check is one hash, however long this machine takes for it; the mail server holds a
  // code request for its 30 s time-out.
  const auto check_limit = pace->limit_for(1, std::chrono::seconds(5));
  // If one hash's allowance reached the 30 s mail time-out, a pass could not tell waiting on the
  // mail server apart from ordinary hashing.
  ASSERT_LT(check_limit, std::chrono::seconds(30)) << "this machine is too slow to tell";
  std::vector<std::future<int>> requests;
  for (int i = 0; i < 4; ++i) {
    // Four code requests from 127.0.0.30. Each one waits on the silent mail server.
    requests.push_back(std::async(std::launch::async, [&, i]() {
      return exchange_from("127.0.0.30", proxy->port(), "/auth/request", {},
                           json{{"email", "m" + std::to_string(i) + "@example.com"}}.dump())
          .status;
    }));
  }
  // Until they wait on the mail server: longer where everything takes longer.
  std::this_thread::sleep_for(
      std::max<std::chrono::milliseconds>(std::chrono::milliseconds(300), 2 * pace->per_hash()));
  auto begun = Clock::now();
  RawAnswer validated =
      exchange_from("127.0.0.31", proxy->port(), "/auth/validate",
                    {"Authorization: " + basic("nobody@example.com", "secret password")}, "",
                    pace->limit_for(1, answer_limit));
  EXPECT_EQ(validated.status, 200);
  EXPECT_LT(Clock::now() - begun, check_limit) << "waited behind the mail";
  // SIGKILL ends the process without a drain that would wait for the mail requests. Closing the
  // listener and waiting on the futures then lets the client threads finish before the test
  // returns.
  proxy->signal(SIGKILL);
  ::close(listener);
  for (auto& r : requests)
    r.wait();
}

TEST_F(HostileClientTest, SigtermAnswersQueuedHashingAtOnceAndExitsInTime) {
  // With one hashing thread, the forty checks below form a queue. The drain allows 5 s.
  auto proxy = start({"--hash-threads", "1", "--drain-timeout", "5"});
  auto pace = HashPace::measure(proxy->port(), "127.0.3.100");
  ASSERT_TRUE(pace.has_value());
  std::vector<std::future<int>> queued;
  for (int i = 0; i < 40; ++i) {
    queued.push_back(std::async(std::launch::async, [&, i]() {
      return exchange_from("127.0.3." + std::to_string(1 + i), proxy->port(), "/auth/validate",
                           {"Authorization: " +
                            basic("q" + std::to_string(i) + "@example.com", "wrong password")},
                           "")
          .status;
    }));
  }
  // Until they are queued: longer where everything takes longer.
  std::this_thread::sleep_for(
      std::max<std::chrono::milliseconds>(std::chrono::milliseconds(500), 2 * pace->per_hash()));
  auto signalled = Clock::now();
  proxy->signal(SIGTERM);
  // Exit status 0, since no request was cut.
  EXPECT_EQ(proxy->wait_exit(), 0);
  // The exit waits for the hash running, not the forty queued: with room for a slow
  // machine, well short of what they take.
  EXPECT_LT(Clock::now() - signalled, pace->limit_for(2, std::chrono::seconds(3)));
  int unavailable = 0;
  for (auto& q : queued)
    unavailable += q.get() == 503 ? 1 : 0;
  // More than ten of the forty must have been answered 503, the answer the queued checks get once
  // SIGTERM arrives.
  EXPECT_GT(unavailable, 10);
}

// Guessing a password: throttled per client address and per account name (counted in
// storage, so both engines), and the owner with a remembered password always gets in.
// The budgets are a minute's and an hour's: the service's clock stands still, so that a
// machine that takes a minute for the guesses does not spread them over two.
class GuessingTest : public HostileClientTest {
 protected:
  // An empty database_args means the default SQLite store. The service runs under the clock's
  // environment and program, stopped at a fixed instant, so every guess falls into the same minute
  // and hour budgets. The per-account limit is 15 failures.
  void run(std::vector<std::string> database_args) {
    auto args = database_args;
    args.insert(args.end(), {"--failed-sign-ins-per-account", "15"});
    MovableClock clock(home_ / "clock");
    clock.stop_at(testing::utc_seconds(2030, 6, 17, 12, 0, 30));
    auto proxy = start(args, {clock.environment()}, MovableClock::binary());
    auto pace = HashPace::measure(proxy->port(), "127.0.7.1");
    ASSERT_TRUE(pace.has_value());
    std::string id = register_account(*proxy, "owner@example.com", "secret password");
    auto validate = [&](const std::string& from, const std::string& user,
                        const std::string& password) {
      return exchange_from(from, proxy->port(), "/auth/validate",
                           {"Authorization: " + basic(user, password)}, "",
                           pace->limit_for(1, answer_limit));
    };
    // The owner signs in once; the service remembers it.
    EXPECT_NE(validate("127.0.0.40", id, "secret password").body.find("\"ok\":true"),
              std::string::npos);
    // One address: ten failures, then 429 without any more hashing.
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(validate("127.0.0.41", id, "guess " + std::to_string(i)).status, 200);
    RawAnswer throttled = validate("127.0.0.41", id, "guess 10");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_NE(throttled.body.find("rate limit: too many failed sign-ins; try again later"),
              std::string::npos);
    // The owner's remembered password still works from there.
    EXPECT_NE(validate("127.0.0.41", id, "secret password").body.find("\"ok\":true"),
              std::string::npos);
    // Past the account's own limit, every address is refused for it, and the owner is not.
    for (int i = 0; i < 15; ++i) {
      validate("127.0.6." + std::to_string(1 + i),
               i % 2 ? "OWNER@example.com" : "owner@example.com", "other " + std::to_string(i));
    }
    // A sixteenth guess from yet another address is refused, and a chat call with a wrong password
    // gets 429 too.
    EXPECT_EQ(validate("127.0.0.60", "owner@example.com", "another guess").status, 429);
    EXPECT_EQ(
        post(proxy->base_url(), "/v1/chat/completions", chat_body(), "owner@example.com", "wrong")
            .status,
        429);
    // The remembered password is still accepted after the account's limit is reached.
    EXPECT_NE(validate("127.0.0.61", id, "secret password").body.find("\"ok\":true"),
              std::string::npos);
  }
};

TEST_F(GuessingTest, IsThrottledPerClientAndPerAccountOnSqlite) {
  run({});
}

TEST_F(GuessingTest, IsThrottledPerClientAndPerAccountOnPostgres) {
  // The PostgreSQL run needs the cluster's URL from the environment and is skipped without it.
  // reset_postgres must succeed before the service starts on that database.
  const char* url = std::getenv("HEARTHKIN_TEST_POSTGRES_URL");
  if (url == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(testing::reset_postgres(url));
  run({"--database", url});
}

// Takes a copy, sorts it, and returns the middle element; for the five timings here that is index
// 2. It expects at least one value.
double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Five timings each. Every attempt comes from its own address, 127.0.4.x or 127.0.5.x, so a
// throttle on the address never shortens an attempt.
TEST_F(HostileClientTest, AnUnknownNameCostsWhatAWrongPasswordCosts) {
  auto proxy = start({});
  std::string id = register_account(*proxy, "known@example.com", "secret password");
  auto time_of = [&](const std::string& from, const std::string& user) {
    auto begun = Clock::now();
    exchange_from(from, proxy->port(), "/auth/validate",
                  {"Authorization: " + basic(user, "wrong password")}, "");
    return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  };
  std::vector<double> known;
  std::vector<double> unknown;
  for (int i = 0; i < 5; ++i) {
    known.push_back(time_of("127.0.4." + std::to_string(1 + i), "known@example.com"));
    unknown.push_back(
        time_of("127.0.5." + std::to_string(1 + i), "nobody" + std::to_string(i) + "@example.com"));
  }
  // Before, an unknown name answered in well under a hundredth of a wrong password's time.
  EXPECT_GT(median_ms(unknown), 0.3 * median_ms(known))
      << "unknown " << median_ms(unknown) << " ms, known " << median_ms(known) << " ms";
}

TEST_F(HostileClientTest, PasswordsThatCouldNeverSignInAreRefusedAndTheCodeKeyStaysOutside) {
  auto proxy = start({});
  struct Case {
    std::string password;
    bool ok;
  };
  // The NUL case passes its length, 12, so that std::string keeps the embedded NUL. The length
  // cases set the boundary: 1024 characters is accepted and 1025 is refused.
  const std::vector<Case> cases = {
      {std::string("with a \0 NUL", 12), false},
      {"with a\ttab inside", false},
      {std::string(1025, 'p'), false},
      {std::string(1024, 'p'), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string email = "pw" + std::to_string(n++) + "@example.com";
    ASSERT_EQ(post(proxy->base_url(), "/auth/request", json{{"email", email}}.dump()).status, 200);
    // The code the service issued for this email is read back through the process helper. No mail
    // server is involved.
    auto code = proxy->code_for(email);
    ASSERT_TRUE(code.has_value());
    Answer verified =
        post(proxy->base_url(), "/auth/verify",
             json{{"code", *code}, {"email", email}, {"password", c.password}}.dump());
    EXPECT_EQ(json::parse(verified.body)["ok"], c.ok) << c.password.size();
    if (c.ok) {
      // An address in capitals names the same account.
      std::string upper = email;
      // Each char is cast to unsigned char before toupper, which the C library requires for bytes
      // above 0x7f.
      for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      Answer validated = post(proxy->base_url(), "/auth/validate", "", upper, c.password);
      EXPECT_EQ(json::parse(validated.body)["ok"], true);
    }
  }
  proxy->stop();
  auto folder = home_ / "com.orrindale-v.hearthkin-proxy";
  struct stat info {};
  // code.key must exist in the data folder and be readable and writable by its owner only, mode
  // 0600.
  ASSERT_EQ(::stat((folder / "code.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "proxy.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Only the key's check value stays there, which does not reveal the key.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM service_keys WHERE name = 'code'", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0) << "the code key is not in the database";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(HostileClientTest, ADeepOrForeignChatBodyIsRefusedAndOnlyRoleAndContentGoUp) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "deep@example.com", "secret password");
  // 60,000 levels in an extra member of a message: this used to end the process.
  std::string deep = std::string(60000, '[') + std::string(60000, ']');
  // 60,000 '[' followed by 60,000 ']' is the value of an extra member of the only message.
  std::string deep_body = R"({"messages":[{"role":"user","content":"hi","extra":)" + deep + "}]}";
  struct Case {
    std::string body;
    int status;
  };
  // The first four are refused: the deep nesting, the role "tool", content that is an object, and
  // a temperature of 1e308. The last one has extra members (model, stream, tool_calls, name) and
  // is accepted. Only that one reaches upstream, with the service's own model name, role and
  // content, and the temperature of 0.5.
  const std::vector<Case> cases = {
      {deep_body, 400},
      {R"({"messages":[{"role":"tool","content":"x"}]})", 400},
      {R"({"messages":[{"role":"user","content":{"a":1}}]})", 400},
      {R"({"messages":[{"role":"user","content":"x"}],"temperature":1e308})", 400},
      {R"({"model":"m","stream":false,"messages":[{"role":"user","content":"x","tool_calls":[{"id":"t"}],"name":"n"}],"temperature":0.5})",
       200},
  };
  for (const Case& c : cases) {
    Answer answer = post(proxy->base_url(), "/v1/chat/completions", c.body, id, "secret password");
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80);
    if (c.status == 400) {
      EXPECT_TRUE(answer.body.starts_with("validation_error: ")) << answer.body;
    }
  }
  ASSERT_EQ(upstream.calls().size(), 1u);
  EXPECT_EQ(
      json::parse(upstream.calls()[0].body),
      json::parse(
          R"({"model":"model-of-service","messages":[{"role":"user","content":"x"}],"temperature":0.5})"));
}

// Another process holds the SQLite write lock: each call waits its own few seconds at
// most, and what needs no write is not held up at all.
TEST_F(HostileClientTest, AWriteLockElsewhereDelaysEachCallOnlyItsOwnWait) {
  // The owner signs in once before the lock is taken, so the later check can be answered without a
  // write.
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "lock@example.com", "secret password");
  ASSERT_EQ(post(proxy->base_url(), "/auth/validate", "", id, "secret password").status, 200);
  sqlite3* db = nullptr;
  auto path = home_ / "com.orrindale-v.hearthkin-proxy" / "proxy.db";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock in this test's own connection and keeps it until the
  // ROLLBACK below. The INSERT gives the open transaction a write.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO counters VALUES ('x', 'y', 1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  auto begun = Clock::now();
  std::vector<std::future<std::pair<int, double>>> writes;
  for (int i = 0; i < 8; ++i) {
    // Eight chat calls at once. Each one records its status and the seconds since `begun`.
    writes.push_back(std::async(std::launch::async, [&]() {
      Answer a =
          post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
      return std::pair<int, double>(a.status,
                                    std::chrono::duration<double>(Clock::now() - begun).count());
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto read_begun = Clock::now();
  // Started 300 ms after the writers. A remembered sign-in must come back within 2 s while the
  // lock is still held.
  Answer validated = post(proxy->base_url(), "/auth/validate", "", id, "secret password");
  auto read_took = Clock::now() - read_begun;
  EXPECT_EQ(json::parse(validated.body)["ok"], true);
  EXPECT_LT(read_took, std::chrono::seconds(2)) << "a remembered sign-in waited for the lock";
  for (auto& w : writes) {
    auto [status, seconds] = w.get();
    EXPECT_EQ(status, 503);
    // One wait is 5 s; queued one behind another, the last took 40.
    EXPECT_LT(seconds, 12.0);
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Once the lock is released, a chat call succeeds again.
  EXPECT_EQ(
      post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password").status,
      200);
}

// Runs only when both the database URL and the cluster's control command are set in the
// environment.
TEST_F(HostileClientTest, APostgresRestartCostsNoCallAndAnOutageAnswers503) {
  const char* url = std::getenv("HEARTHKIN_TEST_POSTGRES_URL");
  const char* ctl = std::getenv("HEARTHKIN_TEST_POSTGRES_CTL");
  if (url == nullptr || ctl == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(testing::reset_postgres(url));
  FakeUpstream upstream;
  auto args = upstream_args(upstream.base_url());
  args.insert(args.end(), {"--database", url});
  auto proxy = start(args);
  std::string id = register_account(*proxy, "pg@example.com", "secret password");
  // Several pooled connections, all of which the restart breaks.
  std::vector<std::thread> warm;
  for (int i = 0; i < 6; ++i)
    warm.emplace_back([&]() {
      post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
    });
  for (auto& t : warm)
    t.join();
  // A fast restart breaks the pooled connections. Each of the six calls that follow must still get
  // 200, so no call is lost to a broken connection.
  ASSERT_EQ(std::system((std::string(ctl) + " restart fast >/dev/null 2>&1").c_str()), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(
        post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password").status,
        200);
  }
  // With the cluster stopped, a call gets 503. After the cluster is started again, a call gets
  // 200.
  ASSERT_EQ(std::system((std::string(ctl) + " stop fast >/dev/null 2>&1").c_str()), 0);
  Answer down = post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  EXPECT_EQ(down.status, 503) << down.body;
  ASSERT_EQ(std::system((std::string(ctl) + " start >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(
      post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password").status,
      200);
}

}  // namespace
}  // namespace hearthkin::proxy

// Bodies that come slowly, against the running program: the idle time-out runs between
// reads, so a slow upload that keeps coming is read to its end, and a body that stops is
// answered 408 and logged. Distinct loopback addresses (127.0.8.x) stand for distinct
// clients.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using testing::basic;
using testing::connect_from;
using testing::FakeUpstream;
using testing::RawAnswer;
using testing::read_answer;
using testing::request_head;
using testing::send_all;
using Clock = std::chrono::steady_clock;

constexpr auto idle_timeout = std::chrono::seconds(2);
constexpr const char* upload_path = "/v1/audio/transcriptions";
const std::string form_type = "Content-Type: multipart/form-data; boundary=bnd";

// A form of `length` bytes in all with one file part, as the desktop program sends.
std::string upload_form(std::size_t length) {
  const std::string head =
      "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
      "Content-Type: audio/webm\r\n\r\n";
  const std::string end = "\r\n--bnd--\r\n";
  return head + std::string(length - head.size() - end.size(), 'A') + end;
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class SlowBodyTest : public testing::ProxyServiceTest {
 protected:
  std::unique_ptr<testing::ProxyProcess> start_slow(const FakeUpstream& upstream) {
    auto args = upstream_args(upstream.base_url());
    args.insert(args.end(), {"--idle-timeout", std::to_string(idle_timeout.count())});
    return start(args, {"HEARTHKIN_PROXY_DAILY_TRANSCRIPTION_LIMIT=1"});
  }
};

TEST_F(SlowBodyTest, AnUploadSlowerInAllThanTheTimeOutIsReadToItsEnd) {
  FakeUpstream upstream;
  auto proxy = start_slow(upstream);
  std::string steady = register_account(*proxy, "steady@example.com", "secret password");
  std::string quick = register_account(*proxy, "quick@example.com", "secret password");
  const std::size_t length = 3u * 1024 * 1024;
  const std::string form = upload_form(length);

  // The same upload at full speed: how long this machine takes for it.
  auto began = Clock::now();
  RawAnswer fast = testing::exchange_from(
      "127.0.8.1", proxy->port(),
      request_head(upload_path, {"Authorization: " + basic(quick, "secret password"), form_type},
                   length) +
          form,
      std::chrono::seconds(60));
  auto fast_took = Clock::now() - began;
  ASSERT_EQ(fast.status, 200) << fast.body;

  // Pieces a tenth of the time-out apart, spread over three times the time-out, or four
  // times the machine's own time for the upload if that is longer.
  const auto gap = std::chrono::milliseconds(idle_timeout) / 10;
  const Clock::duration spread = std::max<Clock::duration>(3 * idle_timeout, 4 * fast_took);
  const std::size_t pieces = static_cast<std::size_t>(spread / gap) + 1;
  int fd = connect_from("127.0.8.2", proxy->port());
  ASSERT_TRUE(send_all(
      fd, request_head(upload_path,
                       {"Authorization: " + basic(steady, "secret password"), form_type}, length)));
  began = Clock::now();
  bool sent = true;
  for (std::size_t i = 0; i < pieces && sent; ++i) {
    std::size_t from = form.size() * i / pieces;
    std::size_t to = form.size() * (i + 1) / pieces;
    std::this_thread::sleep_for(gap);
    sent = send_all(fd, std::string_view(form).substr(from, to - from));
  }
  auto sending_took = Clock::now() - began;
  EXPECT_TRUE(sent) << "cut after " << ms(sending_took) << " ms";
  EXPECT_GT(sending_took, 2 * idle_timeout);
  RawAnswer answer =
      read_answer(fd, std::chrono::duration_cast<std::chrono::milliseconds>(10 * fast_took) +
                          std::chrono::seconds(10));
  ::close(fd);
  EXPECT_EQ(answer.status, 200) << answer.body << " after " << ms(sending_took) << " ms";
  EXPECT_EQ(answer.body, "  こんにちは\n");
}

TEST_F(SlowBodyTest, ABodyThatStopsIsAnswered408AndLogged) {
  FakeUpstream upstream;
  auto proxy = start_slow(upstream);
  std::string id = register_account(*proxy, "stalls@example.com", "secret password");
  const std::string auth = "Authorization: " + basic(id, "secret password");
  const std::string chat = testing::chat_body();
  struct Case {
    std::string name;
    std::string source;
    std::string path;
    std::string head;
    bool expects_continue;
    std::string part;  // what comes before the body stops
  };
  const std::vector<Case> cases = {
      {"an upload", "127.0.8.3", upload_path,
       request_head(upload_path, {auth, form_type, "Expect: 100-continue"}, 3u * 1024 * 1024), true,
       upload_form(3u * 1024 * 1024).substr(0, 1024 * 1024)},
      {"a chat body", "127.0.8.4", "/v1/chat/completions",
       request_head("/v1/chat/completions", {auth, "Content-Type: application/json"}, chat.size()),
       false, chat.substr(0, 20)},
      {"a chunked chat body", "127.0.8.5", "/v1/chat/completions",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: proxy\r\n" + auth +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, "14\r\n" + chat.substr(0, 20) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_from(c.source, proxy->port());
    ASSERT_TRUE(send_all(fd, c.head));
    if (c.expects_continue) {
      ASSERT_EQ(read_answer(fd, std::chrono::seconds(20)).status, 100);
    }
    ASSERT_TRUE(send_all(fd, c.part));
    auto stopped = Clock::now();
    RawAnswer answer = read_answer(fd, 5 * idle_timeout + std::chrono::seconds(20));
    auto waited = Clock::now() - stopped;
    ::close(fd);
    EXPECT_EQ(answer.status, 408) << answer.body;
    EXPECT_NE(answer.body.find("Request Timeout"), std::string::npos) << answer.body;
    // Not before its time: the time-out counts from the last read.
    EXPECT_GE(waited, idle_timeout - std::chrono::milliseconds(200)) << ms(waited) << " ms";
    EXPECT_TRUE(
        proxy->wait_for_line(std::regex(" " + c.source + " POST " + c.path + " 408 [0-9]+ms " + id),
                             std::chrono::seconds(10)));
  }
  // The stopped upload's transcription was given back: the one of the day is left.
  RawAnswer small =
      testing::exchange_from("127.0.8.6", proxy->port(),
                             request_head(upload_path, {auth, form_type}, 300) + upload_form(300));
  EXPECT_EQ(small.status, 200) << small.body;
}

}  // namespace
}  // namespace hearthkin::proxy

// Request bodies against the running program: held uploads, bodies past their limit, the
// memory bodies may take, and forms built to keep a network thread busy. Distinct loopback
// addresses (127.0.0.x) stand for distinct clients.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "process_stats.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using testing::status_kb;

using testing::basic;
using testing::chat_body;
using testing::connect_from;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::RawAnswer;
using testing::read_answer;
using testing::request_head;
using testing::send_all;
using Clock = std::chrono::steady_clock;

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return -1;
}

const std::string form_type = "Content-Type: multipart/form-data; boundary=bnd";
const std::string file_head =
    "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
    "Content-Type: audio/webm\r\n\r\n";
const std::string form_end = "\r\n--bnd--\r\n";

// A connection that has sent an upload's header and waits for the service's word on it.
struct HeldUpload {
  int fd = -1;
  RawAnswer first;  // 100 when admitted, else the refusal
};

HeldUpload open_upload(const std::string& source, int port, const std::string& authorization,
                       std::size_t length) {
  HeldUpload upload;
  upload.fd = connect_from(source, port);
  send_all(
      upload.fd,
      request_head("/v1/audio/transcriptions",
                   {"Authorization: " + authorization, form_type, "Expect: 100-continue"}, length));
  upload.first = read_answer(upload.fd, std::chrono::seconds(20));
  return upload;
}

// A form of `length` bytes in all with one file part, as the desktop program sends.
std::string upload_form(std::size_t length) {
  return file_head + std::string(length - file_head.size() - form_end.size(), 'A') + form_end;
}

// A whole upload from `source`: its header, and once admitted its body; the answer.
RawAnswer upload_from(const std::string& source, int port, const std::string& authorization,
                      std::size_t length) {
  HeldUpload upload = open_upload(source, port, authorization, length);
  RawAnswer answer = upload.first;
  if (answer.status == 100) {
    send_all(upload.fd, upload_form(length));
    answer = read_answer(upload.fd, std::chrono::seconds(60));
  }
  ::close(upload.fd);
  return answer;
}

// Whether the service has sent something or closed, without reading it.
bool service_spoke(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class HeldUploadTest : public testing::ProxyServiceTest {};

TEST_F(HeldUploadTest, HeldUploadsTakeFilesNotMemoryAndMemoryComesBack) {
  FakeUpstream upstream;
  // Settings through the environment, which a build without them ignores.
  auto proxy = start(upstream_args(upstream.base_url()), {"HEARTHKIN_PROXY_UPLOADS_PER_ACCOUNT=20",
                                                          "HEARTHKIN_PROXY_UPLOADS_PER_CLIENT=20"});
  std::string id = register_account(*proxy, "held@example.com", "secret password");
  const std::string auth = basic(id, "secret password");
  const std::size_t length = 24u * 1024 * 1024;
  // All of the form but its last byte.
  std::string body = file_head + std::string(length - file_head.size() - form_end.size(), 'A') +
                     form_end.substr(0, form_end.size() - 1);

  long start_kb = rss_kb(proxy->pid());
  long peak_kb = start_kb;
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    HeldUpload upload = open_upload("127.0.0.2", proxy->port(), auth, length);
    ASSERT_EQ(upload.first.status, 100) << upload.first.body;
    ASSERT_TRUE(send_all(upload.fd, body));
    held.push_back(upload.fd);
    peak_kb = std::max(peak_kb, rss_kb(proxy->pid()));
  }
  // The last bytes sent are read by now: a byte more on each is answered by a transcription
  // only once all of it is in, and none is.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  peak_kb = std::max(peak_kb, rss_kb(proxy->pid()));
  EXPECT_LE(peak_kb - start_kb, 200 * 1024) << "from " << start_kb << " kB to " << peak_kb;

  for (int fd : held)
    ::close(fd);
  long after_kb = rss_kb(proxy->pid());
  for (auto until = Clock::now() + std::chrono::seconds(10);
       after_kb - start_kb > 100 * 1024 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after_kb = rss_kb(proxy->pid());
  }
  EXPECT_LE(after_kb - start_kb, 100 * 1024) << "from " << start_kb << " kB to " << after_kb;
  // Nothing was counted for the uploads that never ended.
  EXPECT_TRUE(upstream.calls().empty());
}

TEST_F(HeldUploadTest, AnAccountHasTwoUploadsAtOnce) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string one = register_account(*proxy, "one@example.com", "secret password");
  std::string two = register_account(*proxy, "two@example.com", "secret password");
  const std::size_t length = 4u * 1024 * 1024;

  HeldUpload first = open_upload("127.0.0.3", proxy->port(), basic(one, "secret password"), length);
  HeldUpload second =
      open_upload("127.0.0.4", proxy->port(), basic(one, "secret password"), length);
  ASSERT_EQ(first.first.status, 100);
  ASSERT_EQ(second.first.status, 100);
  // From another address too: the slots are the account's.
  HeldUpload third = open_upload("127.0.0.5", proxy->port(), basic(one, "secret password"), length);
  EXPECT_EQ(third.first.status, 429);
  EXPECT_NE(third.first.body.find("rate limit"), std::string::npos) << third.first.body;
  HeldUpload other = open_upload("127.0.0.5", proxy->port(), basic(two, "secret password"), length);
  EXPECT_EQ(other.first.status, 100);

  // A slot is free again once its connection has gone.
  ::close(first.fd);
  int status = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    HeldUpload again =
        open_upload("127.0.0.6", proxy->port(), basic(one, "secret password"), length);
    status = again.first.status;
    ::close(again.fd);
    if (status == 100)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 100);
  for (int fd : {second.fd, third.fd, other.fd})
    ::close(fd);
}

TEST_F(HeldUploadTest, BodiesPastTheMemoryBudgetAreRefusedAtOnce) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()), {"HEARTHKIN_PROXY_BODY_MEMORY=1048576"});
  std::string id = register_account(*proxy, "budget@example.com", "secret password");
  const std::string auth = "Authorization: " + basic(id, "secret password");
  const std::size_t length = 700 * 1024;

  int holder = connect_from("127.0.0.7", proxy->port());
  send_all(holder,
           request_head("/v1/chat/completions",
                        {auth, "Content-Type: application/json", "Expect: 100-continue"}, length));
  ASSERT_EQ(read_answer(holder, std::chrono::seconds(20)).status, 100);
  send_all(holder, std::string(1000, ' '));

  int refused = connect_from("127.0.0.8", proxy->port());
  send_all(refused,
           request_head("/v1/chat/completions", {auth, "Content-Type: application/json"}, length));
  RawAnswer answer = read_answer(refused, std::chrono::seconds(10));
  EXPECT_EQ(answer.status, 503) << answer.body;
  ::close(refused);
  // An upload keeps only a small part in memory: the budget does not stop it.
  HeldUpload upload =
      open_upload("127.0.0.8", proxy->port(), basic(id, "secret password"), 4u * 1024 * 1024);
  EXPECT_EQ(upload.first.status, 100);
  ::close(upload.fd);

  ::close(holder);
  int status = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    int fd = connect_from("127.0.0.9", proxy->port());
    send_all(
        fd, request_head("/v1/chat/completions",
                         {auth, "Content-Type: application/json", "Expect: 100-continue"}, length));
    status = read_answer(fd, std::chrono::seconds(10)).status;
    ::close(fd);
    if (status == 100)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 100);
}

TEST_F(HeldUploadTest, BodiesPastTheirLimitAreAnsweredFromTheHeaderAndLogged) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  struct Case {
    std::string source;
    std::string path;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"127.0.1.1", "/auth/request", 1024 * 1024},
      {"127.0.1.2", "/auth/verify", 1024 * 1024},
      {"127.0.1.3", "/auth/validate", 16 * 1024 + 1},
      {"127.0.1.4", "/v1/audio/transcriptions", 26214401},
      {"127.0.1.5", "/v1/chat/completions", 26214401},
      {"127.0.1.6", "/auth/request", 26214401},
  };
  for (const Case& c : cases) {
    int fd = connect_from(c.source, proxy->port());
    // The header alone: the answer must not wait for the body.
    send_all(fd, request_head(c.path, {"Content-Type: application/json"}, c.length));
    RawAnswer answer = read_answer(fd, std::chrono::seconds(10));
    EXPECT_EQ(answer.status, 413) << c.path << " " << c.length;
    ::close(fd);
    EXPECT_TRUE(proxy->wait_for_line(std::regex(" " + c.source + " POST " + c.path + " 413 "),
                                     std::chrono::seconds(10)))
        << c.source;
  }

  // A chunked sign-in body passing the limit on the way.
  int fd = connect_from("127.0.1.7", proxy->port());
  send_all(fd,
           "POST /auth/request HTTP/1.1\r\nHost: proxy\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n");
  std::string chunk(8 * 1024, ' ');
  for (int i = 0; i < 3; ++i)
    send_all(fd, "2000\r\n" + chunk + "\r\n");
  EXPECT_EQ(read_answer(fd, std::chrono::seconds(10)).status, 413);
  ::close(fd);

  // What the desktop program sends still passes.
  testing::Answer asked = testing::post(proxy->base_url(), "/auth/request",
                                        testing::json{{"email", "fits@example.com"}}.dump());
  EXPECT_EQ(asked.status, 200) << asked.body;
}

// 500,000 empty parts: about 25 MB a network thread would once spend a second on.
std::string form_of_many_parts() {
  std::string part = "--bnd\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n";
  std::string body;
  body.reserve(part.size() * 500000 + 200);
  for (int i = 0; i < 500000; ++i)
    body += part;
  return body + file_head + "WEBM" + form_end;
}

TEST_F(HeldUploadTest, FormsOfManyPartsAreRefusedAndChatStaysQuick) {
  FakeUpstream upstream;
  auto args = upstream_args(upstream.base_url());
  // One network thread: whatever blocks it, blocks everyone.
  args.insert(args.end(), {"--threads", "1"});
  auto proxy = start(args, {"HEARTHKIN_PROXY_UPLOADS_PER_ACCOUNT=8"});
  std::string id = register_account(*proxy, "parts@example.com", "secret password");
  std::string victim = register_account(*proxy, "victim@example.com", "secret password");
  const std::string form = form_of_many_parts();
  // The victim's password is checked once beforehand: what is timed is the chat alone.
  ASSERT_EQ(testing::post(proxy->base_url(), "/v1/chat/completions", chat_body(), victim,
                          "secret password")
                .status,
            200);

  // Every form held one byte short, then all finished together.
  std::vector<HeldUpload> uploads;
  for (int i = 0; i < 6; ++i) {
    uploads.push_back(open_upload("127.0.2." + std::to_string(i + 1), proxy->port(),
                                  basic(id, "secret password"), form.size()));
    ASSERT_EQ(uploads.back().first.status, 100);
    ASSERT_TRUE(send_all(uploads.back().fd, std::string_view(form).substr(0, form.size() - 1)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const HeldUpload& upload : uploads)
    send_all(upload.fd, form.substr(form.size() - 1));
  auto asked = Clock::now();
  testing::Answer chat = testing::post(proxy->base_url(), "/v1/chat/completions", chat_body(),
                                       victim, "secret password");
  auto took = Clock::now() - asked;
  EXPECT_EQ(chat.status, 200) << chat.body;
  // Six forms read one after another on the one thread took over 3 s.
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  for (const HeldUpload& upload : uploads) {
    RawAnswer answer = read_answer(upload.fd, std::chrono::seconds(20));
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("validation_error: too many parts"), std::string::npos)
        << answer.body;
    ::close(upload.fd);
  }
  for (const auto& call : upstream.calls())
    EXPECT_EQ(call.path, "/v1/chat/completions");
}

TEST_F(HeldUploadTest, TranscriptionsStillReachTheUpstreamWhole) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "voice@example.com", "secret password");
  // Small enough for memory, and large enough for a file; bytes that look like a boundary.
  for (std::size_t size : {std::size_t{300}, std::size_t{3u * 1024 * 1024}}) {
    std::string audio;
    for (std::size_t i = 0; audio.size() < size; ++i)
      audio += i % 7 == 0 ? std::string("\r\n--bnd") : std::string(1, static_cast<char>(i));
    audio.resize(size);
    httplib::Client client(proxy->base_url());
    client.set_basic_auth(id, "secret password");
    client.set_read_timeout(60, 0);
    httplib::MultipartFormDataItems items = {
        {"model", "whisper-1", "", ""},
        {"file", audio, "audio.webm", "audio/webm"},
        {"response_format", "text", "", ""},
    };
    auto result = client.Post("/v1/audio/transcriptions", items);
    ASSERT_TRUE(result) << size;
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(result->body, "  こんにちは\n");
    auto calls = upstream.calls();
    ASSERT_FALSE(calls.empty());
    const std::string& seen = calls.back().body;
    EXPECT_NE(seen.find("file=audio.webm|audio/webm|" + audio + ";"), std::string::npos) << size;
    EXPECT_NE(seen.find("model=||whisper-of-service;"), std::string::npos);
  }
}

TEST_F(HeldUploadTest, TheBodyMemoryBoundsWhatTheBodiesHold) {
  FakeUpstream upstream;
  const std::size_t budget = 32u * 1024 * 1024;
  auto proxy = start(upstream_args(upstream.base_url()),
                     {"HEARTHKIN_PROXY_BODY_MEMORY=" + std::to_string(budget)});
  std::string id = register_account(*proxy, "memory@example.com", "secret password");
  const std::string auth = "Authorization: " + basic(id, "secret password");
  // Just past a power of two: a buffer grown by doubling holds almost twice the body.
  const std::size_t length = 520 * 1024;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    long data_before = status_kb(proxy->pid(), "VmData");
    long resident_before = status_kb(proxy->pid(), "VmRSS");
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 200 && refused < 3; ++i) {
      int fd = connect_from("127.0.6." + std::to_string(1 + i / 32), proxy->port());
      std::string head =
          chunked ? "POST /v1/chat/completions HTTP/1.1\r\nHost: proxy\r\n" + auth +
                        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                  : request_head("/v1/chat/completions",
                                 {auth, "Content-Type: application/json", "Expect: 100-continue"},
                                 length);
      send_all(fd, head);
      RawAnswer first = read_answer(fd, std::chrono::seconds(20));
      if (first.status != 100) {
        EXPECT_EQ(first.status, 503) << first.body;
        ::close(fd);
        ++refused;
        continue;
      }
      // All of the body but its last byte, in pieces as a client sends them.
      const std::size_t piece = 16 * 1024;
      bool answered = false;
      for (std::size_t sent = 0; sent < length - 1 && !answered;) {
        std::size_t n = std::min(piece, length - 1 - sent);
        std::string bytes(n, ' ');
        if (chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          bytes = size + bytes + "\r\n";
        }
        answered = !send_all(fd, bytes) || service_spoke(fd);
        sent += n;
      }
      // A chunked body is refused on the way, once its buffer cannot grow.
      RawAnswer late = read_answer(fd, std::chrono::milliseconds(50));
      if (answered || late.status != 0) {
        EXPECT_EQ(late.status, 503) << late.body;
        ::close(fd);
        ++refused;
        continue;
      }
      held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long data_grown = status_kb(proxy->pid(), "VmData") - data_before;
    long resident_grown = status_kb(proxy->pid(), "VmRSS") - resident_before;
    // The buffers within the budget; beside them, each connection's read buffer.
    long allowed = static_cast<long>(budget / 1024) + static_cast<long>(held.size()) * 128 + 4096;
    EXPECT_GE(held.size(), 20u);
    EXPECT_LE(data_grown, allowed) << held.size() << " bodies held";
    EXPECT_LE(resident_grown, allowed) << held.size() << " bodies held";
    for (int fd : held)
      ::close(fd);
    // The memory is back before the next round.
    for (auto until = Clock::now() + std::chrono::seconds(10);
         status_kb(proxy->pid(), "VmData") - data_before > 8 * 1024 && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(HeldUploadTest, TheTemporaryFilesOfUploadsHaveABudget) {
  FakeUpstream upstream;
  const std::size_t budget = 8u * 1024 * 1024;
  auto proxy = start(upstream_args(upstream.base_url()),
                     {"HEARTHKIN_PROXY_BODY_DISK=" + std::to_string(budget),
                      "HEARTHKIN_PROXY_DAILY_TRANSCRIPTION_LIMIT=2"});
  std::string holder = register_account(*proxy, "holder@example.com", "secret password");
  std::string victim = register_account(*proxy, "victim@example.com", "secret password");
  std::string streamer = register_account(*proxy, "streamer@example.com", "secret password");
  const std::size_t mib = 1024 * 1024;

  // 6 MiB of the 8 promised to a file, 5 of them in it.
  HeldUpload held =
      open_upload("127.0.4.1", proxy->port(), basic(holder, "secret password"), 6 * mib);
  ASSERT_EQ(held.first.status, 100);
  ASSERT_TRUE(send_all(held.fd, upload_form(6 * mib).substr(0, 5 * mib)));

  // A length past what is left is refused from its header, naming the account.
  HeldUpload refused =
      open_upload("127.0.4.2", proxy->port(), basic(victim, "secret password"), 4 * mib);
  EXPECT_EQ(refused.first.status, 503);
  EXPECT_NE(refused.first.body.find("temporary storage is full"), std::string::npos)
      << refused.first.body;
  ::close(refused.fd);
  EXPECT_TRUE(proxy->wait_for_line(
      std::regex("temporary storage: .*budget.*127\\.0\\.4\\.2, account " + victim),
      std::chrono::seconds(10)));
  EXPECT_TRUE(proxy->wait_for_line(
      std::regex(" 127\\.0\\.4\\.2 POST /v1/audio/transcriptions 503 [0-9]+ms " + victim),
      std::chrono::seconds(10)));

  // A chunked upload is refused once its file would pass the budget.
  int fd = connect_from("127.0.4.3", proxy->port());
  send_all(fd, "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: proxy\r\nAuthorization: " +
                   basic(streamer, "secret password") + "\r\n" + form_type +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string form = upload_form(4 * mib);
  for (std::size_t at = 0; at + 65536 <= form.size(); at += 65536) {
    if (!send_all(fd, "10000\r\n" + form.substr(at, 65536) + "\r\n") || service_spoke(fd))
      break;
  }
  RawAnswer on_the_way = read_answer(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_EQ(on_the_way.status, 503);
  EXPECT_NE(on_the_way.body.find("temporary storage is full"), std::string::npos)
      << on_the_way.body;
  EXPECT_TRUE(proxy->wait_for_line(
      std::regex(" 127\\.0\\.4\\.3 POST /v1/audio/transcriptions 503 [0-9]+ms " + streamer),
      std::chrono::seconds(10)));

  // An upload small enough for memory needs no file.
  EXPECT_EQ(upload_from("127.0.4.2", proxy->port(), basic(victim, "secret password"), 300).status,
            200);
  // Once the holder has gone, the victim's upload passes: the refusal cost no transcription
  // of its two.
  ::close(held.fd);
  RawAnswer later;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    later = upload_from("127.0.4.2", proxy->port(), basic(victim, "secret password"), 4 * mib);
    if (later.status != 503)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(later.status, 200) << later.body;
}

TEST_F(HeldUploadTest, UploadsAreCappedPerClientAddressAsWellAsPerAccount) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()), {"HEARTHKIN_PROXY_UPLOADS_PER_CLIENT=2"});
  std::vector<std::string> ids;
  for (const char* email : {"first@example.com", "second@example.com", "third@example.com"})
    ids.push_back(register_account(*proxy, email, "secret password"));
  const std::size_t length = 4u * 1024 * 1024;

  HeldUpload first =
      open_upload("127.0.5.1", proxy->port(), basic(ids[0], "secret password"), length);
  HeldUpload second =
      open_upload("127.0.5.1", proxy->port(), basic(ids[1], "secret password"), length);
  ASSERT_EQ(first.first.status, 100);
  ASSERT_EQ(second.first.status, 100);
  // A third account from the same address finds its slots taken.
  HeldUpload third =
      open_upload("127.0.5.1", proxy->port(), basic(ids[2], "secret password"), length);
  EXPECT_EQ(third.first.status, 429);
  EXPECT_NE(third.first.body.find("rate limit"), std::string::npos) << third.first.body;
  EXPECT_TRUE(proxy->wait_for_line(
      std::regex(" 127\\.0\\.5\\.1 POST /v1/audio/transcriptions 429 [0-9]+ms " + ids[2]),
      std::chrono::seconds(10)));
  ::close(third.fd);
  // From another address the account may upload.
  HeldUpload elsewhere =
      open_upload("127.0.5.2", proxy->port(), basic(ids[2], "secret password"), length);
  EXPECT_EQ(elsewhere.first.status, 100);
  ::close(elsewhere.fd);

  // The address's slot is free again once a connection has gone.
  ::close(first.fd);
  int status = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    HeldUpload again =
        open_upload("127.0.5.1", proxy->port(), basic(ids[2], "secret password"), length);
    status = again.first.status;
    ::close(again.fd);
    if (status == 100)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 100);
  ::close(second.fd);
}

TEST_F(HeldUploadTest, AFullOrFailingTemporaryFolderIsAnsweredAsSuchAndLogged) {
  const std::filesystem::path not_a_folder = home_ / "not-a-folder";
  std::ofstream(not_a_folder) << "a file";
  struct Case {
    std::string name;
    long file_size_limit;
    std::vector<std::string> env;
    std::string answer;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a file system without room",
       1024 * 1024,
       {},
       "temporary storage is full",
       "cannot write a temporary file in /tmp: File too large"},
      {"a folder that cannot take files",
       0,
       {"TMPDIR=" + not_a_folder.string()},
       "temporary storage failed",
       "cannot make a temporary file in .*: Not a directory"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    for (const std::string& arg : upstream_args(upstream.base_url()))
      args.push_back(arg);
    std::vector<std::string> env = c.env;
    env.push_back("HEARTHKIN_PROXY_DAILY_TRANSCRIPTION_LIMIT=1");
    std::filesystem::path data = home_ / ("round-" + std::to_string(round++));
    std::filesystem::create_directories(data);
    ProxyProcess proxy(args, data, env);
    if (c.file_size_limit > 0)
      proxy.limit_file_size(c.file_size_limit);
    ASSERT_TRUE(proxy.start());
    std::string id = register_account(proxy, "folder@example.com", "secret password");
    const std::string auth = basic(id, "secret password");

    RawAnswer answer = upload_from("127.0.7.1", proxy.port(), auth, 3u * 1024 * 1024);
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
    EXPECT_TRUE(proxy.wait_for_line(
        std::regex("temporary storage: " + c.cause + " .*127\\.0\\.7\\.1, account " + id),
        std::chrono::seconds(10)));
    EXPECT_TRUE(proxy.wait_for_line(
        std::regex(" 127\\.0\\.7\\.1 POST /v1/audio/transcriptions 503 [0-9]+ms " + id),
        std::chrono::seconds(10)));
    // The one transcription of the day is back: an upload that fits in memory passes.
    RawAnswer small = upload_from("127.0.7.1", proxy.port(), auth, 300);
    EXPECT_EQ(small.status, 200) << small.body;
    // And the rest of the service is unmoved.
    EXPECT_EQ(
        testing::post(proxy.base_url(), "/v1/chat/completions", chat_body(), id, "secret password")
            .status,
        200);
  }
}

}  // namespace
}  // namespace hearthkin::proxy

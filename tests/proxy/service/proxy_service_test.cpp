/*
 * Runs the proxy service end to end. Each test starts a real proxy process through the fixture's
 * start helper, usually pointed at a FakeUpstream model server, and registers an account. It then
 * sends HTTP requests with Basic credentials through post and checks status codes, bodies, headers
 * and what the upstream received. Other checks read the files and database the process leaves
 * under the fixture's home_ folder, its log lines, and raw socket behaviour for header time-outs
 * and connection limits. Tests that scan the whole log call stop before reading lines. The
 * PostgreSQL test runs only when an environment variable names a cluster.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base64.h"
#include "engine_fixture.h"
#include "fake_upstream.h"
#include "proxy/core/secrets.h"
#include "proxy_process.h"
#include "raw_http_server.h"
#include "service_fixture.h"
#include "smtp_sink.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::chat_body;
using testing::connect_to;
using testing::FakeUpstream;
using testing::post;
using testing::ProxyProcess;
using testing::ProxyServiceTest;
using testing::SmtpSink;

// Follows one account from registration to a chat turn: the outbox file, the permission bits on
// the state folder and database, validation by id and by address, then the request forwarded
// upstream.
TEST_F(ProxyServiceTest, RegistersValidatesAndForwardsAChatTurn) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "hana@example.com", "secret password");

  // The outbox keeps the message as a file too.
  auto outbox = home_ / "com.orrindale-v.hearthkin-proxy" / "outbox";
  // Registration leaves its message here; exactly one file must exist, addressed to the registered
  // address.
  ASSERT_TRUE(std::filesystem::exists(outbox));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
    ++files;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("To: <hana@example.com>"), std::string::npos);
  }
  EXPECT_EQ(files, 1);
  auto folder_mode =
      std::filesystem::status(home_ / "com.orrindale-v.hearthkin-proxy").permissions();
  // Masking with perms::all keeps only the nine rwx bits, so the folder must be exactly owner rwx;
  // any group or other bit fails the check.
  EXPECT_EQ(folder_mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto db_mode =
      std::filesystem::status(home_ / "com.orrindale-v.hearthkin-proxy" / "proxy.db").permissions();
  // For the database only group and other bits must be clear; the owner bits are not compared.
  EXPECT_EQ(db_mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // validate takes an empty body; the account id or the address goes as the Basic user name.
  Answer validated = post(proxy->base_url(), "/auth/validate", "", id, "secret password");
  EXPECT_EQ(validated.status, 200);
  EXPECT_EQ(json::parse(validated.body), json({{"ok", true}, {"accountId", id}}));
  Answer by_address =
      post(proxy->base_url(), "/auth/validate", "", "hana@example.com", "secret password");
  EXPECT_EQ(json::parse(by_address.body)["ok"], true);
  // A wrong password is not an HTTP error here: the answer is still 200, with ok false and an
  // empty accountId.
  Answer wrong = post(proxy->base_url(), "/auth/validate", "", id, "not the password");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(json::parse(wrong.body), json({{"ok", false}, {"accountId", ""}}));

  // The upstream must see the service's model name and the service's bearer key, not the caller's
  // Basic credentials, while the user message at index 1 and the temperature pass through.
  Answer chat = post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(json::parse(chat.body)["choices"][0]["message"]["content"], "やあ、元気なのだ。");
  auto calls = upstream.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer upstream-secret");
  json sent = json::parse(calls[0].body);
  EXPECT_EQ(sent["model"], "model-of-service");
  EXPECT_EQ(sent["messages"][1]["content"], "こんにちは");
  EXPECT_EQ(sent["temperature"], 0.7);

  // The log has one line per request with the account, and no secret of any kind.
  proxy->stop();
  // Every line is checked for the user password, the word Basic and the upstream key, and one line
  // must pair the chat route's 200 with the account id.
  bool chat_logged = false;
  for (const std::string& line : proxy->lines()) {
    EXPECT_EQ(line.find("secret password"), std::string::npos) << line;
    EXPECT_EQ(line.find("Basic"), std::string::npos) << line;
    EXPECT_EQ(line.find("upstream-secret"), std::string::npos) << line;
    if (line.find("POST /v1/chat/completions 200 ") != std::string::npos &&
        line.find(id) != std::string::npos)
      chat_logged = true;
  }
  EXPECT_TRUE(chat_logged);
}

// The form carries a client model, a file with two non-text bytes, and a response_format. The
// expected strings show the upstream got the model part replaced by the service's transcription
// model and the other two parts kept.
TEST_F(ProxyServiceTest, ForwardsATranscriptionWithTheServiceModel) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "t@example.com", "secret password");
  std::string form =
      "--bnd\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nclient-model\r\n"
      "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
      "Content-Type: audio/webm\r\n\r\nWEBM" +
      std::string("\0\x01", 2) +
      "\r\n--bnd\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\ntext\r\n"
      "--bnd--\r\n";
  Answer answer = post(proxy->base_url(), "/v1/audio/transcriptions", form, id, "secret password",
                       "multipart/form-data; boundary=bnd");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The plain-text answer must keep its leading spaces and trailing newline, so the proxy may not
  // trim it.
  EXPECT_EQ(answer.body, "  こんにちは\n");
  auto calls = upstream.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer upstream-secret");
  EXPECT_NE(calls[0].body.find("model=||whisper-of-service;"), std::string::npos) << calls[0].body;
  EXPECT_NE(calls[0].body.find("file=audio.webm|audio/webm|WEBM"), std::string::npos);
  EXPECT_NE(calls[0].body.find("response_format=||text;"), std::string::npos);

  // A non-multipart body answers 400; a request with no credentials answers 401 with exactly one
  // challenge header.
  Answer no_form =
      post(proxy->base_url(), "/v1/audio/transcriptions", "x", id, "secret password", "text/plain");
  EXPECT_EQ(no_form.status, 400);
  Answer anonymous = post(proxy->base_url(), "/v1/audio/transcriptions", form, "", "",
                          "multipart/form-data; boundary=bnd");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.headers.count("WWW-Authenticate"), 1u);
}

TEST_F(ProxyServiceTest, AnswersThePageLooksFor) {
  FakeUpstream upstream;
  auto proxy = start([&] {
    auto args = upstream_args(upstream.base_url());
    // The immediately invoked lambda appends the limit flag to the upstream flags in a single
    // expression.
    args.insert(args.end(), {"--daily-limit", "2"});
    return args;
  }());
  std::string id = register_account(*proxy, "p@example.com", "secret password");
  struct Case {
    std::string user;
    std::string password;
    int status;
    std::string contains;
  };
  // Order matters: with a limit of 2, the 429 must come right after two successes. The three 401
  // attempts come first and do not use up the limit, or the fourth case would already fail.
  const std::vector<Case> cases = {
      {"", "", 401, "Unauthorized"},
      {id, "wrong password", 401, "Unauthorized"},
      {"acc_unknown", "secret password", 401, "Unauthorized"},
      {id, "secret password", 200, "choices"},
      {id, "secret password", 200, "choices"},
      {id, "secret password", 429, "Daily limit exceeded"},
  };
  for (const Case& c : cases) {
    Answer answer =
        post(proxy->base_url(), "/v1/chat/completions", chat_body(), c.user, c.password);
    EXPECT_EQ(answer.status, c.status) << c.user;
    EXPECT_NE(answer.body.find(c.contains), std::string::npos) << answer.body;
    // A 401 names the scheme to sign in with; no other answer asks for one.
    auto challenge = answer.headers.find("WWW-Authenticate");
    if (c.status == 401) {
      ASSERT_NE(challenge, answer.headers.end()) << c.user;
      EXPECT_EQ(challenge->second, R"(Basic realm="hearthkin-proxy")");
      EXPECT_EQ(answer.headers.count("WWW-Authenticate"), 1u);
    } else {
      EXPECT_EQ(challenge, answer.headers.end()) << c.status;
    }
  }
  // Rejected and over-limit calls never reach the upstream, so it records exactly two.
  EXPECT_EQ(upstream.calls().size(), 2u);

  // An address already registered answers 409; one without an at sign answers 400 with
  // validation_error. An unknown path gives 404, and a GET on this POST route gives 405.
  Answer exists = post(proxy->base_url(), "/auth/request", R"({"email":"p@example.com"})");
  EXPECT_EQ(exists.status, 409);
  EXPECT_NE(exists.body.find("Account already exists"), std::string::npos);
  Answer malformed = post(proxy->base_url(), "/auth/request", R"({"email":"p at example"})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_NE(malformed.body.find("validation_error"), std::string::npos);
  EXPECT_EQ(post(proxy->base_url(), "/nowhere", "{}").status, 404);
  httplib::Client client(proxy->base_url());
  auto get = client.Get("/auth/validate");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

// An upstream 2xx goes back with its status and body unchanged. An upstream refusal, here 418,
// becomes a 502 with a fixed plain message, so the upstream's own error text never reaches the
// caller.
TEST_F(ProxyServiceTest, UpstreamSuccessesPassThroughAndRefusalsDoNot) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "s@example.com", "secret password");
  struct Case {
    int upstream_status;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {201, 201, R"({"id":"made","choices":[{"message":{"role":"assistant","content":"x"}}]})"},
      {418, 502, "the upstream model server refused the call"},
  };
  for (const Case& c : cases) {
    // In the 201 case the upstream returns the expected body itself; in the 418 case it returns a
    // JSON error whose text must not appear in the answer.
    upstream.set_reply(c.upstream_status,
                       c.status == 201 ? c.body : R"({"error":{"message":"teapot says no"}})");
    Answer answer =
        post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// With no upstream flags at all the service still starts and registers accounts, but chat answers
// 503 with a plain message.
TEST_F(ProxyServiceTest, WithoutAnUpstreamChatAnswers503) {
  auto proxy = start({});
  std::string id = register_account(*proxy, "n@example.com", "secret password");
  Answer answer =
      post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "no upstream model is configured");
}

// Three upstream faults, each against a fresh proxy with a one-second upstream timeout: a closed
// port, a server whose body is cut short, and a fake that waits 4 s. The first two give 502 and
// the slow one 504. Each answer is a plain message naming the upstream, with no JSON brace.
TEST_F(ProxyServiceTest, UpstreamFaultsAnswer502Or504) {
  int closed_port = hearthkin::testing::closed_loopback_port();
  // The declared Content-Length of 5000 is far more than the few bytes written, so the proxy never
  // gets a complete body.
  hearthkin::testing::RawHttpServer reset([](const hearthkin::testing::RawHttpServer::Request&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n"
        "{\"choices\":[");
  });
  FakeUpstream slow;
  // 4000 ms is well past the 1 s --upstream-timeout, so the time-out path is hit rather than a
  // slow success.
  slow.set_delay(std::chrono::milliseconds(4000));
  struct Case {
    std::string url;
    int status;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1", 502},
      {"http://127.0.0.1:" + std::to_string(reset.port()) + "/v1", 502},
      {slow.base_url(), 504},
  };
  for (const Case& c : cases) {
    auto args = upstream_args(c.url);
    args.insert(args.end(), {"--upstream-timeout", "1"});
    auto proxy = start(args);
    // The address is built from the expected status, so each case registers its own account.
    std::string id = register_account(*proxy, "f" + std::to_string(c.status) + "@example.com",
                                      "secret password");
    Answer answer =
        post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
    EXPECT_EQ(answer.status, c.status) << c.url;
    EXPECT_NE(answer.body.find("upstream"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find('{'), std::string::npos) << "a plain message";
    proxy->stop();
    // Removing the state folder lets the next case's proxy start with an empty store.
    std::filesystem::remove_all(home_ / "com.orrindale-v.hearthkin-proxy");
  }
}

// 4096 spaces exceed the 2048-byte JSON limit, so the answer is 413. The 2048-byte header exceeds
// the 1024-byte header limit, so the answer is 431.
TEST_F(ProxyServiceTest, SizeLimitsAnswer413And431) {
  auto proxy = start({"--max-json-bytes", "2048", "--max-header-bytes", "1024"});
  Answer big = post(proxy->base_url(), "/auth/request", std::string(4096, ' '));
  EXPECT_EQ(big.status, 413);
  httplib::Client client(proxy->base_url());
  httplib::Headers headers = {{"X-Padding", std::string(2048, 'x')}};
  auto result = client.Post("/auth/request", headers, "{}", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 431);
  // A body under the limit still reaches the service.
  EXPECT_EQ(post(proxy->base_url(), "/auth/request", "{}").status, 400);
}

// The request line and one header go without the blank line that ends the header block, so the
// proxy keeps waiting until its one-second header time-out.
TEST_F(ProxyServiceTest, AHeaderThatNeverEndsIsCutOff) {
  auto proxy = start({"--header-timeout", "1"});
  int fd = connect_to(proxy->port());
  ASSERT_GE(fd, 0);
  std::string partial = "POST /auth/request HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  char byte;
  // The service closes the connection (0) rather than waiting; -1 would be our own 30 s limit.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST_F(ProxyServiceTest, ConnectionsPastTheLimitAreClosed) {
  auto proxy = start({"--max-connections", "1"});
  int held = connect_to(proxy->port());
  ASSERT_GE(held, 0);
  // The held connection is the one allowed; wait until the service has counted it.
  std::string head = "POST /auth/request HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(held, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  char reply[512];
  ASSERT_GT(::recv(held, reply, sizeof reply, 0), 0);
  int refused = connect_to(proxy->port());
  ASSERT_GE(refused, 0);
  char byte;
  // EXPECT_LE accepts both 0, an orderly close, and -1, since a refused socket may also surface as
  // an error.
  EXPECT_LE(::recv(refused, &byte, 1, 0), 0);
  ::close(refused);
  ::close(held);
  // Once the first has gone, a new one is served.
  Answer answer;
  // The freed slot may not be released at once, so the request is retried up to 100 times, 50 ms
  // apart, about 5 s. A status of 0 means no HTTP answer came back.
  for (int i = 0; i < 100 && answer.status == 0; ++i) {
    answer = post(proxy->base_url(), "/auth/request", "{}");
    if (answer.status == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 400 proves the request was served, since an empty JSON object is invalid for this route.
  EXPECT_EQ(answer.status, 400);
}

// The upstream holds the chat for 1.5 s, and SIGTERM is sent only once the fake reports the call
// in flight. The call must still finish with 200 and the process must exit 0. The silent
// connection can hold shutdown back by at most the 3 s header time-out.
TEST_F(ProxyServiceTest, SigtermLetsARequestInFlightFinishThenExitsZero) {
  FakeUpstream upstream;
  upstream.set_delay(std::chrono::milliseconds(1500));
  auto args = upstream_args(upstream.base_url());
  args.insert(args.end(), {"--header-timeout", "3"});
  auto proxy = start(args);
  std::string id = register_account(*proxy, "d@example.com", "secret password");
  // A connection that sends nothing holds the drain up only until its header time-out.
  int idle = connect_to(proxy->port());
  ASSERT_GE(idle, 0);
  auto in_flight = std::async(std::launch::async, [&] {
    return post(proxy->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  });
  // Polls up to 1200 times at 25 ms, about 30 s, for the forwarded call to reach the upstream.
  for (int i = 0; i < 1200 && upstream.in_flight() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(upstream.in_flight(), 1);
  proxy->signal(SIGTERM);
  Answer answer = in_flight.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(proxy->wait_exit(), 0);
  ::close(idle);
}

// Each bad setting must make start fail, exit non-zero and log a line containing the given text:
// the port, the database flag, the certificate flag, or, for an upstream URL given alone, the
// --chat-model flag.
TEST_F(ProxyServiceTest, BadSettingsStopBeforeListening) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:8787"}, "8787"},
      {{"--database", "postgresql:///nowhere?host=/nonexistent"}, "--database"},
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"}, "--tls-cert"},
      {{"--upstream-url", "http://x/v1"}, "--chat-model"},
  };
  for (const Case& c : cases) {
    // The process is built directly so that its false start result can be checked.
    ProxyProcess proxy(c.args, home_);
    EXPECT_FALSE(proxy.start());
    EXPECT_NE(proxy.wait_exit(), 0);
    bool named = false;
    for (const std::string& line : proxy.lines())
      named = named || line.find(c.message) != std::string::npos;
    EXPECT_TRUE(named) << c.message;
  }
}

TEST_F(ProxyServiceTest, ServesHttpsWithACertificate) {
  auto cert = home_ / "cert.pem";
  auto key = home_ / "key.pem";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto proxy = start({"--tls-cert", cert.string(), "--tls-key", key.string()});
  // Waiting for the https listening line ensures the TLS listener is up before curl connects.
  ASSERT_TRUE(proxy->wait_for_line(std::regex("listening on https://")).has_value());
  std::string out = (home_ / "out.txt").string();
  std::string call = "curl -s -o " + out + " -w '%{http_code}' --cacert " + cert.string() +
                     " -X POST -H 'Content-Type: application/json' -d '{\"email\":\"x\"}' "
                     "https://127.0.0.1:" +
                     std::to_string(proxy->port()) + "/auth/request > " +
                     (home_ / "status.txt").string();
  ASSERT_EQ(std::system(call.c_str()), 0);
  std::ifstream status_file(home_ / "status.txt");
  std::string status;
  status_file >> status;
  EXPECT_EQ(status, "400");
  std::ifstream body_file(out);
  std::string body((std::istreambuf_iterator<char>(body_file)), {});
  EXPECT_NE(body.find("validation_error"), std::string::npos);
}

// The sink stores the delivered mail and extracts the code sent to the address. Verifying with
// that code must succeed, and after stop no log line may contain it.
TEST_F(ProxyServiceTest, MailsTheCodeThroughSmtp) {
  SmtpSink sink(home_ / "received");
  ASSERT_TRUE(sink.ready());
  auto proxy = start({"--mail", sink.url(), "--mail-from", "noreply@hearthkin.test"});
  Answer requested = post(proxy->base_url(), "/auth/request", R"({"email":"mail@example.com"})");
  ASSERT_EQ(requested.status, 200) << requested.body;
  auto code = sink.code_for("mail@example.com");
  ASSERT_TRUE(code.has_value());
  Answer verified = post(
      proxy->base_url(), "/auth/verify",
      json{{"code", *code}, {"email", "mail@example.com"}, {"password", "secret password"}}.dump());
  EXPECT_EQ(json::parse(verified.body)["ok"], true) << verified.body;
  // No code reaches the log when it is mailed.
  proxy->stop();
  for (const std::string& line : proxy->lines())
    EXPECT_EQ(line.find(*code), std::string::npos) << line;
}

// The sink's replies lead to different answers for two addresses: one gives 400 with
// validation_error, the other 502.
TEST_F(ProxyServiceTest, RefusedMailIsAnErrorAndNoCodeStays) {
  SmtpSink sink(home_ / "received");
  ASSERT_TRUE(sink.ready());
  auto proxy = start({"--mail", sink.url(), "--mail-from", "noreply@hearthkin.test"});
  Answer rejected = post(proxy->base_url(), "/auth/request", R"({"email":"reject@example.com"})");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_NE(rejected.body.find("validation_error"), std::string::npos) << rejected.body;
  Answer refused = post(proxy->base_url(), "/auth/request", R"({"email":"refuse@example.com"})");
  EXPECT_EQ(refused.status, 502);
  proxy->stop();

  // This second proxy uses the same home_ and so the same database file, so the final count covers
  // codes from all three failed requests.
  auto down = start(
      {"--mail", "smtp://127.0.0.1:" + std::to_string(hearthkin::testing::closed_loopback_port()),
       "--mail-from", "noreply@hearthkin.test"});
  Answer unreachable = post(down->base_url(), "/auth/request", R"({"email":"x@example.com"})");
  EXPECT_EQ(unreachable.status, 502);
  down->stop();

  // The codes were dropped: the database holds none of them.
  sqlite3* db = nullptr;
  auto path = home_ / "com.orrindale-v.hearthkin-proxy" / "proxy.db";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // A count of zero shows no code row stayed behind after any of the failed sends.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM codes", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Two instances sharing one PostgreSQL database, as a deployment past one machine runs.
TEST_F(ProxyServiceTest, TwoInstancesOnPostgresShareAccountsAndTheDailyCount) {
  const char* url = std::getenv("HEARTHKIN_TEST_POSTGRES_URL");
  if (url == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(testing::reset_postgres(url));
  FakeUpstream upstream;
  auto args = upstream_args(upstream.base_url());
  // One test client stands for every caller here.
  args.insert(args.end(),
              {"--database", url, "--daily-limit", "200", "--max-connections-per-client", "1000"});
  auto first = start(args);
  auto second = start(args);

  // The account registered through first is validated and found existing through second, so
  // accounts live in the shared database.
  std::string id = register_account(*first, "two@example.com", "secret password");
  Answer validated = post(second->base_url(), "/auth/validate", "", id, "secret password");
  EXPECT_EQ(json::parse(validated.body), json({{"ok", true}, {"accountId", id}}));
  Answer exists = post(second->base_url(), "/auth/request", R"({"email":"two@example.com"})");
  EXPECT_EQ(exists.status, 409);
  // Warm both credential caches, so the burst below measures counting, not hashing.
  EXPECT_EQ(
      json::parse(post(first->base_url(), "/auth/validate", "", id, "secret password").body)["ok"],
      true);

  std::atomic<int> ok = 0;
  std::atomic<int> other = 0;
  std::vector<std::thread> callers;
  // 200 threads alternate between the two instances, and every call must get 200. The daily count
  // is shared, so the two instances together reach exactly the limit.
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&, i]() {
      const std::string& base = i % 2 == 0 ? first->base_url() : second->base_url();
      Answer answer = post(base, "/v1/chat/completions", chat_body(), id, "secret password");
      (answer.status == 200 ? ok : other)++;
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(other.load(), 0);
  // The 201st call is refused with 429, even though this instance served only half of the burst.
  Answer over =
      post(second->base_url(), "/v1/chat/completions", chat_body(), id, "secret password");
  EXPECT_EQ(over.status, 429);
  EXPECT_NE(over.body.find("Daily limit exceeded"), std::string::npos);
  EXPECT_EQ(upstream.calls().size(), 200u);

  PGconn* conn = PQconnectdb(url);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  // The counter row keyed chat plus the id must read exactly 200, so no increment was lost or
  // doubled across the two instances.
  PGresult* count =
      PQexec(conn, ("SELECT count FROM counters WHERE key = 'chat:" + id + "'").c_str());
  ASSERT_EQ(PQresultStatus(count), PGRES_TUPLES_OK);
  ASSERT_EQ(PQntuples(count), 1);
  EXPECT_STREQ(PQgetvalue(count, 0, 0), "200");
  PQclear(count);
  PQfinish(conn);
  // stop returns the exit status, and both instances must exit 0.
  EXPECT_EQ(first->stop(), 0);
  EXPECT_EQ(second->stop(), 0);
}

}  // namespace
}  // namespace hearthkin::proxy

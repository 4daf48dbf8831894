// A request that reached the server is never sent a second time, also on a machine so busy
// that the client and the server take turns slowly.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "raw_http_server.h"

namespace hearthkin {
namespace {

using testing::RawHttpServer;

// Busy loops as child processes of the test, ended by their pids when it ends, whichever
// way it ends.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Only the spin: little else is safe in the child of a threaded program.
        volatile unsigned long spin = 0;
        while (true)
          spin = spin + 1;
      }
      if (pid > 0)
        pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

HttpRequest json_request(const std::string& url, std::string body) {
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

TEST(HttpClientResendTest, ARequestReadAndLeftUnansweredIsNotSentAgainOnABusyMachine) {
  // Loopback only, even when the environment names a proxy.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  struct Case {
    const char* name;
    const char* path;
    HttpRequest (*make)(const std::string& url);
  };
  const Case cases[] = {
      {"no body", "/auth/validate",
       [](const std::string& url) {
         HttpRequest request;
         request.url = url;
         request.authorization = BasicAuth{"account", "password"};
         return request;
       }},
      {"json body", "/v1/chat/completions",
       [](const std::string& url) {
         return json_request(url, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
       }},
      {"form", "/v1/audio/transcriptions",
       [](const std::string& url) {
         HttpRequest request;
         request.url = url;
         request.body =
             MultipartForm{{{"model", "whisper-1", std::nullopt, std::nullopt},
                            {"file", std::string(3000, 'a'), "voice.webm", "audio/webm"}}};
         return request;
       }},
  };
  constexpr int kTries = 8;

  BusyLoops busy(3 * std::max(1u, std::thread::hardware_concurrency()));
  ASSERT_GT(busy.size(), 0u);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    for (const Case& c : cases) {
      // The first request on each connection is answered and the connection kept; the next
      // one is read whole and the connection closed without a word.
      RawHttpServer server(
          [](const RawHttpServer::Request& request) {
            return request.on_connection == 0
                       ? std::optional<std::string>(
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                       : std::nullopt;
          },
          RawHttpServer::Connections::KeepOpen);
      auto created = HttpClient::create();
      ASSERT_TRUE(created.ok()) << created.error();
      std::shared_ptr<HttpClient> client = std::move(created).value();

      auto first = client->post(json_request(server.url("/auth/request"), R"({"email":"a@b.c"})"));
      ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().text();
      const std::string url = server.url(c.path);
      auto second = client->post(c.make(url));
      client.reset();
      // The server takes connections in the order they came, one at a time: once a last one
      // of its own is answered, any the client opened before it has been counted.
      auto last = HttpClient::create();
      ASSERT_TRUE(last.ok()) << last.error();
      ASSERT_TRUE((*last)->post(json_request(server.url("/last"), "{}")).ok());

      std::map<std::string, int> seen;
      for (const RawHttpServer::Request& request : server.requests())
        ++seen[request.target()];
      ASSERT_EQ(seen[c.path], 1) << c.name << ", try " << attempt;
      // Not even a connection was opened to send it again: one for the two requests and the
      // last one.
      EXPECT_EQ(server.connection_count(), 2) << c.name << ", try " << attempt;
      ASSERT_FALSE(second.ok()) << c.name << ", try " << attempt;
      EXPECT_EQ(second.error().text(), "error sending request for url (" + url + ")") << c.name;
    }
  }
}

// The other side of the refusal above: after a reply asking for the request again at
// another address, the body goes out again whole.
TEST(HttpClientResendTest, ARedirectThatKeepsThePostGetsTheWholeBodyAgain) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  HttpRequest json = json_request("", R"({"model":"m"})");
  HttpRequest form;
  form.body = MultipartForm{{{"model", "whisper-1", std::nullopt, std::nullopt},
                             {"file", std::string(70000, 'b'), "voice.webm", "audio/webm"}}};
  for (RawHttpServer::Connections connections :
       {RawHttpServer::Connections::KeepOpen, RawHttpServer::Connections::CloseAfterReply}) {
    for (HttpRequest* request : {&json, &form}) {
      RawHttpServer server(
          [](const RawHttpServer::Request& got) {
            return got.target() == "/start"
                       ? std::string(
                             "HTTP/1.1 307 Temporary Redirect\r\nLocation: /end\r\n"
                             "Content-Length: 0\r\n\r\n")
                       : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          },
          connections);
      auto created = HttpClient::create();
      ASSERT_TRUE(created.ok()) << created.error();
      std::shared_ptr<HttpClient> client = std::move(created).value();
      request->url = server.url("/start");
      auto answer = client->post(*request);
      client.reset();
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      EXPECT_EQ(answer->body, "ok");
      std::vector<RawHttpServer::Request> got = server.requests();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].target(), "/end");
      EXPECT_EQ(got[1].body, got[0].body);
      EXPECT_GT(got[0].body.size(), 10u);
    }
  }
}

}  // namespace
}  // namespace hearthkin

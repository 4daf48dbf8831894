#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "core/unicode_text.h"
#include "fake_chat_proxy.h"
#include "raw_http_server.h"

namespace hearthkin {
namespace {

using fakes::FakeChatProxy;
using fakes::LoggedRequest;
using testing::RawHttpServer;
using Request = RawHttpServer::Request;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only, even when the environment names a proxy.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto created = HttpClient::create();
    ASSERT_TRUE(created.ok()) << created.error();
    client = std::move(created).value();
    ASSERT_TRUE(fake.start());
  }

  HttpRequest request_to(const std::string& path) {
    HttpRequest request;
    request.url = fake.base_url() + path;
    return request;
  }

  // The client goes first, so its idle connections close before the server waits for them.
  FakeChatProxy fake;
  std::shared_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, RefusesAddressesThatAreNotAbsoluteHttpBeforeSending) {
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"", "builder error"},
      {"/auth/verify", "builder error"},
      {" http://127.0.0.1:" + port + "/auth/verify", "builder error"},
      {"127.0.0.1:" + port + "/auth/verify", "builder error"},
      {"http://127.0.0.1:99999/auth/verify", "builder error"},
      {"ftp://127.0.0.1:" + port + "/x", "builder error for url (ftp://127.0.0.1:" + port + "/x)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = c.url;
    auto answer = client->post(request);
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().kind(), HttpError::Kind::Builder) << c.url;
    EXPECT_EQ(answer.error().text(), c.text) << c.url;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, JsonBodyWithBasicAuthorizationAndNothingElseOfOurOwn) {
  fake.add_account("acct_x", "pw");
  HttpRequest request = request_to("/v1/chat/completions");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::string(R"({"model":"m","messages":[]})");
  request.authorization = BasicAuth{"acct_x", "pw"};
  auto answer = client->post(request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body_complete);

  auto seen = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"model":"m","messages":[]})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWNjdF94OnB3");
  EXPECT_EQ(seen[0].header("Content-Length"), "27");
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_FALSE(seen[0].header("User-Agent"));
}

TEST_F(HttpClientTest, AuthorizationForms) {
  struct Case {
    HttpAuthorization authorization;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {std::monostate{}, std::nullopt},
      {BearerAuth{"key"}, "Bearer key"},
      // Everything after the first colon belongs to the password; non-ASCII stays UTF-8.
      {BasicAuth{" 名前 ", "p:w"}, "Basic IOWQjeWJjSA6cDp3"},
      {BasicAuth{"", ""}, "Basic Og=="},
  };
  for (const Case& c : cases) {
    fake.clear_log();
    HttpRequest request = request_to("/auth/validate");
    request.authorization = c.authorization;
    ASSERT_TRUE(client->post(request).ok());
    auto seen = fake.requests_to("/auth/validate");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), c.header);
  }
}

TEST_F(HttpClientTest, TheBearerTokenGoesOutWithItsBlanks) {
  RawHttpServer server(
      [](const Request&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  HttpRequest request;
  request.url = server.url("/v1/chat/completions");
  request.authorization = BearerAuth{" key "};
  ASSERT_TRUE(client->post(request).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0].head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer  key \r\n"), std::string::npos) << head;
}

// The service's 401 names its scheme (WWW-Authenticate). The client has sent Basic at once
// and answers no challenge, whatever it asks for: the 401 is the answer, and a POST is
// never sent a second time to negotiate.
TEST_F(HttpClientTest, AChallengeIn401IsTheAnswerAndNoSecondRequest) {
  struct Case {
    const char* challenge;
    HttpAuthorization authorization;
  };
  const Case cases[] = {
      {R"(Basic realm="hearthkin-proxy")", BasicAuth{"acc_1", "pw"}},
      {R"(Basic realm="hearthkin-proxy")", std::monostate{}},
      {R"(Digest realm="hearthkin-proxy", qop="auth", nonce="abc123", algorithm=SHA-256)",
       BasicAuth{"acc_1", "pw"}},
      {"Negotiate", BasicAuth{"acc_1", "pw"}},
      {"NTLM", BasicAuth{"acc_1", "pw"}},
      {R"(Bearer realm="hearthkin-proxy")", BearerAuth{"key"}},
  };
  for (const Case& c : cases) {
    const std::string reply = std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") +
                              c.challenge +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Content-Length: 12\r\n\r\nUnauthorized";
    RawHttpServer server([&reply](const Request&) { return reply; },
                         RawHttpServer::Connections::KeepOpen);
    HttpRequest request;
    request.url = server.url("/v1/chat/completions");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::string(R"({"messages":[]})");
    request.authorization = c.authorization;
    auto answer = client->post(request);
    ASSERT_TRUE(answer.ok()) << c.challenge << ": " << answer.error().text();
    EXPECT_EQ(answer->status, 401) << c.challenge;
    EXPECT_EQ(answer->body, "Unauthorized") << c.challenge;
    EXPECT_EQ(server.request_count(), 1) << c.challenge;
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0].head;
    if (std::holds_alternative<BasicAuth>(c.authorization)) {
      EXPECT_NE(head.find("\r\nAuthorization: Basic YWNjXzE6cHc=\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(server.requests()[0].body, R"({"messages":[]})");
  }
}

TEST_F(HttpClientTest, BodylessPostSendsALengthOfZeroAndNoContentType) {
  ASSERT_TRUE(client->post(request_to("/auth/validate")).ok());
  auto seen = fake.requests_to("/auth/validate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, HeaderValuesThatCouldStartAnotherHeaderAreRefused) {
  for (const std::string& token :
       {std::string("k\r\nX-Injected: 1"), std::string("k\n"), std::string("k\0x", 3)}) {
    HttpRequest request = request_to("/auth/validate");
    request.authorization = BearerAuth{token};
    auto answer = client->post(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "builder error");
  }
  HttpRequest request = request_to("/auth/validate");
  request.headers.push_back({"X-Test", "a\r\nb"});
  EXPECT_FALSE(client->post(request).ok());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, QueryPairsAreFormEncodedInOrder) {
  HttpRequest request = request_to("/audio_query");
  request.query = {{"text", "ずんだ もち*~"}, {"speaker", "3"}};
  ASSERT_TRUE(client->post(request).ok());
  auto seen = fake.requests_to("/audio_query");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "text=%E3%81%9A%E3%82%93%E3%81%A0+%E3%82%82%E3%81%A1*%7E&speaker=3");
}

TEST_F(HttpClientTest, MultipartFormKeepsItsPartsAndChangesItsBoundary) {
  fake.add_account("a", "p");
  std::set<std::string> content_types;
  for (int i = 0; i < 2; ++i) {
    fake.clear_log();
    HttpRequest request = request_to("/v1/audio/transcriptions");
    request.authorization = BasicAuth{"a", "p"};
    MultipartForm form;
    form.parts.push_back({"model", "whisper", std::nullopt, std::nullopt});
    form.parts.push_back({"file", std::string("\0\x01\xff", 3), "audio.webm", "audio/webm"});
    form.parts.push_back({"response_format", "text", std::nullopt, std::nullopt});
    request.body = form;
    auto answer = client->post(request);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200);

    auto seen = fake.requests_to("/v1/audio/transcriptions");
    ASSERT_EQ(seen.size(), 1u);
    auto type = seen[0].header("Content-Type");
    ASSERT_TRUE(type);
    EXPECT_TRUE(type->starts_with("multipart/form-data; boundary=")) << *type;
    content_types.insert(*type);
    EXPECT_TRUE(seen[0].header("Content-Length"));
    EXPECT_FALSE(seen[0].header("Expect"));
    ASSERT_EQ(seen[0].parts.size(), 3u);
    EXPECT_EQ(seen[0].parts[0].name, "model");
    EXPECT_EQ(seen[0].parts[0].data, "whisper");
    EXPECT_FALSE(seen[0].parts[0].file_name);
    EXPECT_FALSE(seen[0].parts[0].content_type);
    EXPECT_EQ(seen[0].parts[1].name, "file");
    EXPECT_EQ(seen[0].parts[1].file_name, "audio.webm");
    EXPECT_EQ(seen[0].parts[1].content_type, "audio/webm");
    EXPECT_EQ(seen[0].parts[1].data, std::string("\0\x01\xff", 3));
    EXPECT_EQ(seen[0].parts[2].name, "response_format");
    EXPECT_EQ(seen[0].parts[2].data, "text");
  }
  EXPECT_EQ(content_types.size(), 2u);
}

TEST_F(HttpClientTest, NoListenerIsASendingErrorNamingTheAddress) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  HttpRequest request;
  request.url = url + "/auth/request";
  request.query = {{"a", "b c"}};
  auto answer = client->post(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), HttpError::Kind::Request);
  EXPECT_EQ(answer.error().text(),
            "error sending request for url (" + url + "/auth/request?a=b+c)");
}

TEST_F(HttpClientTest, APasswordWrittenIntoTheAddressStaysOutOfErrorTexts) {
  const int port = testing::closed_loopback_port();
  HttpRequest request;
  request.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x";
  auto answer = client->post(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text().find("hunter2"), std::string::npos) << answer.error().text();
  EXPECT_NE(answer.error().text().find("user@127.0.0.1"), std::string::npos);
}

TEST_F(HttpClientTest, ErrorRepliesAreResponsesWithTheirStatusAndBody) {
  std::string japanese;
  for (int i = 0; i < 5000; ++i)
    japanese += "エ";
  fake.set_canned_reply("/auth/request", {503, japanese, "text/plain; charset=utf-8"});
  auto answer = client->post(request_to("/auth/request"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 503);
  EXPECT_FALSE(answer->success());
  AppError error = status_error(*answer);
  EXPECT_EQ(error.kind(), AppError::Kind::HttpStatus);
  EXPECT_EQ(error.status(), 503);
  EXPECT_EQ(char_count(error.body()), 1200u);
  EXPECT_EQ(error.body().size(), 3600u);
  // Only as much of an error body is kept as its 1,200 characters can need.
  EXPECT_EQ(error_body_text(*answer).size(), kErrorBodyBytes);

  fake.set_canned_reply("/auth/request", {400, "bad \xff\xfe end", "text/plain"});
  answer = client->post(request_to("/auth/request"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(error_message(status_error(*answer)), "http status 400: bad \uFFFD\uFFFD end");
}

TEST_F(HttpClientTest, ABodyCutShortIsABodyErrorOrAnEmptyErrorBody) {
  for (int status : {200, 500}) {
    RawHttpServer server([status](const Request&) {
      return "HTTP/1.1 " + std::to_string(status) +
             " X\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\nonly ten.";
    });
    HttpRequest request;
    request.url = server.url("/x");
    auto answer = client->post(request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, status);
    EXPECT_FALSE(answer->body_complete);
    if (status == 200) {
      auto body = received_body(std::move(answer).value());
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().text(), "request or response body error");
    } else {
      EXPECT_EQ(error_message(status_error(*answer)), "http status 500: ");
    }
  }
}

TEST_F(HttpClientTest, AConnectionClosedBeforeAnyReplyIsASendingError) {
  RawHttpServer server([](const Request&) { return std::nullopt; });
  HttpRequest request;
  request.url = server.url("/auth/verify");
  auto answer = client->post(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "error sending request for url (" + request.url + ")");
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndEndlessOnesFail) {
  // The server says that it closes each connection: a request sent on a connection that
  // closes unannounced is not sent again (below).
  RawHttpServer server([](const Request& request) {
    if (request.head.starts_with("POST /start ")) {
      return std::string(
          "HTTP/1.1 307 Temporary Redirect\r\nLocation: /end\r\nConnection: close\r\n"
          "Content-Length: 4\r\n\r\nskip");
    }
    if (request.head.starts_with("POST /end ")) {
      return std::string(
          "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndone");
    }
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: /loop\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n");
  });
  HttpRequest request;
  request.url = server.url("/start");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::string("{}");
  auto answer = client->post(request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "done");

  request.url = server.url("/loop");
  answer = client->post(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "error following redirect for url (" + request.url + ")");
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  fake.add_account("a", "p");
  constexpr int kThreads = 12;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request = request_to("/v1/chat/completions");
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = R"({"model":"m)" + std::to_string(t * 100 + i) + R"(","messages":[]})";
        request.authorization = BasicAuth{"a", "p"};
        auto answer = client->post(request);
        if (answer.ok() && answer->status == 200 &&
            answer->body.find("\"m" + std::to_string(t * 100 + i) + "\"") != std::string::npos) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(HttpClientTest, RequestsWithCredentialsFollowNoRedirect) {
  RawHttpServer elsewhere(
      [](const Request&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"); });
  const std::string target = elsewhere.url("/auth/verify");
  RawHttpServer server([&target](const Request&) {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
           "\r\nContent-Length: 0\r\n\r\n";
  });
  struct Case {
    const char* name;
    HttpAuthorization authorization;
    bool carries_secret;
  };
  const Case cases[] = {
      {"basic", BasicAuth{"a", "p"}, false},
      {"bearer", BearerAuth{"k"}, false},
      {"password in the body", std::monostate{}, true},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = server.url("/auth/verify");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::string(R"({"accountId":"a","password":"p"})");
    request.authorization = c.authorization;
    request.carries_secret = c.carries_secret;
    auto answer = client->post(request);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().text(), "error following redirect for url (" + request.url + ")")
        << c.name;
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HttpClientTest, ARequestThatReachedTheServerIsNeverSentAgain) {
  // The first request is answered and its connection kept; the second is read and the
  // connection closed without a reply, as a server going down would.
  RawHttpServer server(
      [](const Request& request) {
        return request.index == 0
                   ? std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                   : std::nullopt;
      },
      RawHttpServer::Connections::KeepOpen);
  HttpRequest request;
  request.url = server.url("/v1/chat/completions");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::string("{}");
  auto first = client->post(request);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = client->post(request);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "error sending request for url (" + request.url + ")");
  // Nothing was sent again, and no connection was opened to send it.
  EXPECT_EQ(server.request_count(), 2);
}

TEST_F(HttpClientTest, ConnectionsAreReusedBetweenCalls) {
  RawHttpServer server(
      [](const Request&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
      RawHttpServer::Connections::KeepOpen);
  HttpRequest request;
  request.url = server.url("/synthesis");
  for (int i = 0; i < 3; ++i) {
    auto answer = client->post(request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(server.request_count(), 3);
  EXPECT_EQ(server.connection_count(), 1);
}

TEST_F(HttpClientTest, BodiesAreTakenInOnlyUpToTheirLimit) {
  const std::size_t limit = 64 * 1024;
  struct Case {
    int status;
    std::size_t size;
    bool fails;
    std::size_t kept;
  };
  const Case cases[] = {
      {200, limit, false, limit},
      {200, limit + 1, true, 0},
      {200, 16 * limit, true, 0},
      {500, 10, false, 10},
      {500, kErrorBodyBytes, false, kErrorBodyBytes},
      {500, 64 * limit, false, kErrorBodyBytes},
  };
  for (const Case& c : cases) {
    RawHttpServer server([&c](const Request&) {
      return "HTTP/1.1 " + std::to_string(c.status) +
             " X\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" +
             std::string(c.size, 'a');
    });
    HttpRequest request;
    request.url = server.url("/x");
    request.max_body = limit;
    auto answer = client->post(request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      auto body = received_body(std::move(answer).value());
      ASSERT_EQ(body.ok(), !c.fails) << c.size;
      if (c.fails) {
        EXPECT_EQ(body.error().text(), "request or response body error");
      } else {
        EXPECT_EQ(body->size(), c.kept);
      }
    } else {
      EXPECT_TRUE(answer->body_complete);
      EXPECT_EQ(answer->body.size(), c.kept) << c.size;
    }
  }
}

TEST_F(HttpClientTest, AReplyThatIsNoHttpIsASendingError) {
  for (const char* reply : {"hello there\r\n", "HTTP/1.1 0\r\nContent-Length: 0\r\n\r\n",
                            "HTTP/1.1 99999 X\r\nContent-Length: 0\r\n\r\n"}) {
    RawHttpServer server([reply](const Request&) { return std::string(reply); });
    HttpRequest request;
    request.url = server.url("/auth/request");
    auto answer = client->post(request);
    ASSERT_FALSE(answer.ok()) << reply;
    EXPECT_EQ(answer.error().text(), "error sending request for url (" + request.url + ")")
        << reply;
  }
}

}  // namespace
}  // namespace hearthkin

/*
 * Tests post_chat_completion against a fake Grok and a raw HTTP server that records requests byte
 * for byte. It checks which headers go out for each mix of key and credentials, that trailing
 * slashes are removed from the base, and how the first choice or a status error is answered. It
 * also checks that address and transport failures become HTTP errors. A timing test checks that a
 * reply object with about a mebibyte of members costs about as much to handle as a list of the
 * same size, wherever the object appears.
 */
#include "chat/chat_completion.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "fake_grok.h"
#include "net/http_client.h"
#include "raw_http_server.h"

namespace hearthkin {
namespace {

using testing::FakeGrok;
using testing::RawHttpServer;
using ::testing::StartsWith;

class PostChatCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh client, so no connection carries over from an earlier test.
    auto made = HttpClient::create();
    ASSERT_TRUE(made) << made.error();
    client_ = std::move(made).value();
  }

  // By default it sends no key and no credentials.
  AppResult<std::string> post(std::string_view base, std::string_view key = "",
                              std::optional<ProxyCredentials> credentials = std::nullopt) {
    return post_chat_completion(*client_, base, key, credentials, request_);
  }

  ChatCompletionsRequest request_{"grok-3", {{"system", "be kind"}, {"user", "やあ"}}, 0.7f};
  FakeGrok grok_;
  // Closed before the fake stops, so that no idle connection keeps the fake waiting.
  std::shared_ptr<HttpClient> client_;
};

// The header lines of a request as they came over the wire, without the request line.
std::multiset<std::string> header_lines(const std::string& head) {
  // Expects head to end with the CRLF of its last header line. A trailing blank line would add an
  // empty entry, and a missing final CRLF would make find return npos. A multiset makes the
  // comparison ignore header order but still count duplicates.
  std::multiset<std::string> lines;
  // Skips past the request line, which ends at the first CRLF.
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    lines.insert(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST_F(PostChatCompletionTest, SendsTheBodyAndOnlyItsOwnHeaders) {
  struct Case {
    std::string key;
    std::optional<ProxyCredentials> credentials;
    std::optional<std::string> authorization;
  };
  // The key is sent untrimmed, spaces and tab included, after Bearer. The last two keys send no
  // Authorization header at all.
  const Case cases[] = {
      // Credentials win over a key; both texts go as stored.
      {"xai-key", ProxyCredentials{" acct ", "pa:ss "},
       "Basic " + base64_encode(std::string_view(" acct :pa:ss "))},
      {"  xai key\t ", std::nullopt, "Bearer   xai key\t "},
      {"", std::nullopt, std::nullopt},
      {" \xe3\x80\x80\t", std::nullopt, std::nullopt},
  };
  // Raw, so that the request is seen exactly as its bytes arrived.
  const std::string reply_body = FakeGrok::reply_body("hello");
  RawHttpServer endpoint([&reply_body](const RawHttpServer::Request&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body;
  });
  const std::string body = chat_request_json(request_);
  for (const Case& c : cases) {
    auto reply = post(endpoint.base_url(), c.key, c.credentials);
    ASSERT_TRUE(reply) << error_message(reply.error());
    EXPECT_EQ(*reply, "hello");
    // Only the latest request is checked, since the server keeps every request across cases.
    const RawHttpServer::Request seen = endpoint.requests().back();
    EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), "POST /v1/chat/completions HTTP/1.1");
    std::multiset<std::string> expected = {
        "Host: " + endpoint.base_url().substr(7),
        "Accept: */*",
        "Content-Type: application/json",
        "Content-Length: " + std::to_string(body.size()),
    };
    if (c.authorization) {
      expected.insert("Authorization: " + *c.authorization);
    }
    EXPECT_EQ(header_lines(seen.head), expected) << c.key;
    EXPECT_EQ(seen.body, body);
  }
}

TEST_F(PostChatCompletionTest, EverySlashAtTheEndOfTheBaseGoes) {
  // All three trailing slashes are dropped before the fixed path is appended, so none of them
  // appears in the request path.
  ASSERT_TRUE(post(grok_.base_url() + "///"));
  EXPECT_EQ(grok_.requests().back().path, "/v1/chat/completions");
}

TEST_F(PostChatCompletionTest, AnswersTheFirstChoiceOrTheErrorOfTheReply) {
  const std::string long_body(1300, 'x');
  const std::string japanese_body = [] {
    std::string text;
    for (int i = 0; i < 1300; ++i)
      text += "エ";
    return text;
  }();
  std::string japanese_cut;
  for (int i = 0; i < 1200; ++i)
    japanese_cut += "エ";
  struct Case {
    FakeGrok::Reply reply;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {{200, FakeGrok::reply_body("  spaced\n"), "application/json"}, true, "  spaced\n"},
      {{200,
        R"({"choices":[{"message":{"role":"x","content":"one"}},{"message":{"role":"y","content":"two"}}]})",
        "application/json"},
       true,
       "one"},
      {{201, R"({"choices":[]})", "application/json"}, true, ""},
      {{200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
        "application/json"},
       false,
       "http error: error decoding response body"},
      {{200, R"({"object":"chat.completion"})", "application/json"},
       false,
       "http error: error decoding response body"},
      {{200, "<html>busy</html>", "text/html"}, false, "http error: error decoding response body"},
      {{401, R"({"error":"Unauthorized"})", "application/json"},
       false,
       R"(http status 401: {"error":"Unauthorized"})"},
      {{429, "Daily limit exceeded", "text/plain"}, false, "http status 429: Daily limit exceeded"},
      {{500, long_body, "text/plain"}, false, "http status 500: " + std::string(1200, 'x')},
      {{503, japanese_body, "text/plain"}, false, "http status 503: " + japanese_cut},
      {{502, "bad \xff byte", "text/plain"}, false, "http status 502: bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    grok_.reply_with(c.reply);
    auto reply = post(grok_.base_url(), "key");
    ASSERT_EQ(reply.ok(), c.ok) << c.reply.body.substr(0, 80);
    if (c.ok) {
      EXPECT_EQ(*reply, c.expected);
    } else {
      EXPECT_EQ(error_message(reply.error()), c.expected);
    }
  }
}

TEST_F(PostChatCompletionTest, AddressAndTransportFailuresAreHttpErrors) {
  // An empty base and a base without a scheme both fail while the request is being built, so
  // nothing reaches the fake.
  auto bare = post("");
  ASSERT_FALSE(bare);
  EXPECT_THAT(error_message(bare.error()), StartsWith("http error: builder error"));
  auto relative = post("api.x.ai");
  ASSERT_FALSE(relative);
  EXPECT_THAT(error_message(relative.error()), StartsWith("http error: builder error"));
  EXPECT_TRUE(grok_.requests().empty());

  std::string closed;
  {
    // The fake is destroyed at the end of this block, so its address then points at a closed port
    // and the post fails while sending, with the full URL in the text.
    FakeGrok gone;
    closed = gone.base_url();
  }
  auto refused = post(closed + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()),
            "http error: error sending request for url (" + closed + "/v1/chat/completions)");
}

// `"k0":0,"k1":0,...` of about `bytes`.
std::string members(std::size_t bytes) {
  // Adds members until the text reaches bytes, so it may run past the target by one member. For
  // example, members(10) gives `"k0":0` (6 bytes) and then `,"k1":0`, ending at 13 bytes.
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out;
}

// The reply comes from a remote server: an object of many members must cost what its
// bytes cost, wherever it stands.
TEST_F(PostChatCompletionTest, AReplyOfManyMembersCostsNoMoreThanAListOfItsSize) {
  // About 1 MiB: 100,000 members in one object of the reply, or as many bytes of a list.
  const std::size_t size = 1024 * 1024;
  const std::string many = members(size);
  // A flat list of zeros about as long as the object above, used as the reference cost.
  std::string list = "[0";
  while (list.size() < size)
    list += ",0";
  list += "]";
  const std::string message = R"("message":{"role":"assistant","content":"hi")";
  std::string reply_body;
  RawHttpServer endpoint([&reply_body](const RawHttpServer::Request&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body;
  });
  // The median of three turns with `body` as the reply, in milliseconds.
  auto median_turn_ms = [&](const std::string& body) {
    // The server lambda reads reply_body by reference, so setting it here changes what the next
    // three posts receive.
    reply_body = body;
    std::vector<double> took;
    for (int i = 0; i < 3; ++i) {
      auto begun = std::chrono::steady_clock::now();
      auto reply = post(endpoint.base_url());
      took.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
              .count());
      EXPECT_TRUE(reply && *reply == "hi") << body.substr(0, 80);
    }
    std::sort(took.begin(), took.end());
    // After sorting three timings, the middle one is the median.
    return took[1];
  };
  // The list sits under a member the decoder does not know, yet the answer must still be "hi".
  const double list_ms =
      median_turn_ms(R"({"choices":[{)" + message + R"(}}],"unknown":)" + list + "}");
  // The object of many members is placed at the top level, inside the choice, and inside the
  // message. Each placement must take less than twice the list's median time.
  const std::vector<std::string> replies = {
      R"({"choices":[{)" + message + "}}]," + many + "}",
      R"({"choices":[{)" + message + "}," + many + "}]}",
      R"({"choices":[{)" + message + "," + many + "}}]}",
  };
  for (const std::string& body : replies) {
    double ms = median_turn_ms(body);
    EXPECT_LT(ms, 2 * list_ms) << ms << " ms, and " << list_ms << " ms for the list";
  }
}

}  // namespace
}  // namespace hearthkin

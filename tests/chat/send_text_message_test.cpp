/*
 * Tests send_text_message, one chat turn, through the fixture's real store and fake services. The
 * cases pin the exact request bodies for both providers and how each provider's Authorization
 * comes from config, environment and stored credentials. They also cover how the history limit and
 * the memory row shape the messages, and what error text and stored rows each failure leaves. A
 * turn stores the user message before sending and the reply only after a usable answer, which the
 * tests check through rows().
 */
#include "chat/send_text_message.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/system_prompt.h"
#include "chat_turn_fixture.h"
#include "core/base64.h"

namespace hearthkin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Row = std::vector<std::string>;
using testing::poison;

constexpr const char* kChatPath = "/v1/chat/completions";

// The messages of a request body as (role, content) pairs.
std::vector<Row> sent_messages(const std::string& body) {
  std::vector<Row> messages;
  const nlohmann::json parsed = nlohmann::json::parse(body);
  for (const auto& message : parsed.at("messages")) {
    messages.push_back({message.at("role"), message.at("content")});
  }
  return messages;
}

class SendTextMessageTest : public testing::ChatTurnFixture {
 protected:
  std::vector<testing::FakeGrok::Request> grok_requests() { return grok_.requests(); }
  std::vector<Row> last_grok_messages() { return sent_messages(grok_.requests().back().body); }
};

TEST_F(SendTextMessageTest, GrokRequestBodyIsExact) {
  config_.provider = Provider::Grok;
  config_.grok.api_key = "xai-secret";
  // The custom persona text is set alongside the Normal preset but never appears in the body
  // below, so only the preset's wording is used.
  config_.persona = {Preset::Normal, "never read"};
  config_.status = UserStatus::Gaming;
  // With a limit of 3, of the three history rows plus the new message only the last three are
  // sent: second, third and the new text.
  config_.memory = {true, 3};
  // Only the user_profile row feeds the memory message; the other key is ignored.
  database().exec(
      "INSERT INTO memory (key, value, updated_at) VALUES "
      "('user_profile', '{\"likes\":\"tea\"}', '2001-01-01T00:00:00Z'), "
      "('other', 'unused', '2001-01-01T00:00:00Z')");
  add_history("user", "first", 1);
  add_history("assistant", "second", 2);
  add_history("user", "third", 3);
  // Blanks around the reply are trimmed from both the answer and the stored row. The user text
  // below is sent and stored untouched, with its inner quotes and blanks.
  grok_.reply_with({200, testing::FakeGrok::reply_body(" \n はい!\u3000\n"), "application/json"});

  auto reply = turn("  今日は\"晴れ\"\n ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->assistant_text, "はい!");

  ASSERT_EQ(grok_requests().size(), 1u);
  const auto request = grok_requests().front();
  EXPECT_EQ(request.path, kChatPath);
  EXPECT_EQ(request.authorization, "Bearer xai-secret");
  EXPECT_EQ(request.content_type, "application/json");
  // Key order, escaping and the temperature are compared as exact text, not as parsed JSON.
  EXPECT_EQ(
      request.body,
      R"({"model":"grok-test","messages":[{"role":"system","content":"You are Hearthkin, a calm, )"
      R"(friendly companion (not a secretary, not a lover).\nRespond softly in Japanese. Avoid )"
      R"(being overly intrusive.\nAlways be helpful and concise.\n\nPersona: Use a neutral, )"
      R"(friendly tone.\nUser status: ゲーム中 (adjust topics and intrusiveness accordingly)."},)"
      R"({"role":"system","content":"Memory (structured JSON):\n{\"likes\":\"tea\"}"},)"
      R"({"role":"assistant","content":"second"},{"role":"user","content":"third"},)"
      R"({"role":"user","content":"  今日は\"晴れ\"\n "}],"temperature":0.7})");
  EXPECT_THAT(rows(),
              ElementsAre(Row{"user", "first"}, Row{"assistant", "second"}, Row{"user", "third"},
                          Row{"user", "  今日は\"晴れ\"\n "}, Row{"assistant", "はい!"}));
}

TEST_F(SendTextMessageTest, ChatProxyRequestBodyIsExactAndAuthorisedWithBasic) {
  config_.provider = Provider::OpenAi;
  config_.grok.api_key = "never sent";
  config_.persona.preset = Preset::Zundamon;
  config_.status = UserStatus::Working;
  // Memory is off, so the stored user_profile row adds no system message.
  config_.memory = {false, 12};
  database().exec(
      "INSERT INTO memory (key, value, updated_at) VALUES ('user_profile', 'x', "
      "'2001-01-01T00:00:00Z')");
  // The account id keeps its leading blank: the Basic header is built from id and password
  // untrimmed.
  proxy_.add_account(" acct-1", "pass word");
  store_credentials(" acct-1", "pass word");
  proxy_.set_chat_reply("\n  こんにちはなのだ  ");

  auto reply = turn("やあ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->assistant_text, "こんにちはなのだ");

  const auto chats = proxy_.requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].header("Authorization"),
            "Basic " + base64_encode(std::string_view(" acct-1:pass word")));
  EXPECT_EQ(chats[0].header("Content-Type"), "application/json");
  EXPECT_EQ(
      chats[0].body,
      R"({"model":"gpt-test","messages":[{"role":"system","content":"You are Hearthkin, a calm, )"
      R"(friendly companion (not a secretary, not a lover).\nRespond softly in Japanese. Avoid )"
      R"(being overly intrusive.\nAlways be helpful and concise.\n\nPersona: Speak with a soft, )"
      R"(gentle tone. End sentences with '〜なのだ' when natural.\nUser status: 作業中 )"
      R"((adjust topics and intrusiveness accordingly)."},{"role":"user","content":"やあ"}],)"
      R"("temperature":0.7})");
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "やあ"}, Row{"assistant", "こんにちはなのだ"}));
  // The configured Grok key is not used on the proxy path, and the Grok fake saw nothing.
  EXPECT_TRUE(grok_requests().empty());
}

TEST_F(SendTextMessageTest, AuthorizationOfEachProvider) {
  struct Case {
    const char* name;
    Provider provider;
    std::string grok_key;
    std::optional<std::string> xai_env;
    std::optional<ProxyCredentials> stored;
    std::optional<std::string> authorization;
  };
  // A nonblank configured key wins over the environment and is sent with its leading blanks. A
  // blank key falls back to the variable, which also counts only when nonblank. Grok ignores
  // stored credentials. The proxy side sends no header without credentials it can use, and the
  // variable doesn't help it.
  const Case cases[] = {
      {"grok key as configured", Provider::Grok, "  cfg key", "env-key", std::nullopt,
       "Bearer   cfg key"},
      {"grok blank key, no variable", Provider::Grok, " \xe3\x80\x80 ", std::nullopt, std::nullopt,
       std::nullopt},
      {"grok blank key, variable", Provider::Grok, "", "  env key", std::nullopt,
       "Bearer   env key"},
      {"grok blank key, blank variable", Provider::Grok, "", " ", std::nullopt, std::nullopt},
      {"grok ignores stored credentials", Provider::Grok, "k", std::nullopt,
       ProxyCredentials{"a", "p"}, "Bearer k"},
      {"proxy without credentials", Provider::OpenAi, "k", "env", std::nullopt, std::nullopt},
      {"proxy with unusable credentials", Provider::OpenAi, "k", std::nullopt,
       ProxyCredentials{"\xe3\x80\x80", "p"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state reads config_ only when created, so each case rebuilds it.
    state_.reset();
    grok_.reply_with({200, testing::FakeGrok::reply_body("ok"), "application/json"});
    // The proxy side goes to the Grok fake too, which logs whatever arrives.
    config_.openai.base_url = grok_.base_url();
    config_.provider = c.provider;
    config_.grok.api_key = c.grok_key;
    if (c.xai_env) {
      setenv("XAI_API_KEY", c.xai_env->c_str(), 1);
    } else {
      unsetenv("XAI_API_KEY");
    }
    // A fresh credential store keeps one case's credentials from reaching the next.
    credentials_ = std::make_unique<MemoryCredentialStore>();
    if (c.stored) {
      store_credentials(c.stored->account_id, c.stored->password);
    }
    const std::size_t before = grok_requests().size();
    auto reply = turn("hi");
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(grok_requests().size(), before + 1);
    EXPECT_EQ(grok_requests().back().authorization, c.authorization);
  }
}

TEST_F(SendTextMessageTest, BlankTextIsRefusedBeforeAnythingHappens) {
  config_.provider = Provider::Grok;
  // Any run of whitespace, multi-byte blanks included, counts as empty. The refusal comes before
  // storing or sending, so no row and no request follow.
  for (const char* text : {"", " ", "\n\n", " \t\n\xe3\x80\x80\xc2\xa0 "}) {
    auto reply = turn(text);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "empty message");
  }
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_TRUE(grok_requests().empty());
}

TEST_F(SendTextMessageTest, HistoryFollowsMaxRecentTurns) {
  config_.provider = Provider::Grok;
  add_history("user", "old question", 1);
  add_history("assistant", "old answer", 2);
  // The loop changes only memory settings, which the expected messages assume leave the system
  // prompt as it is.
  const std::string prompt = build_system_prompt(config_);
  struct Case {
    std::uint64_t limit;
    std::vector<Row> sent;
  };
  // The limit counts messages including the new one: 0 sends only the prompt and 1 only the new
  // text. A limit of 3 or the largest value sends both old rows and the new one.
  const Case cases[] = {
      // The new message is stored but not sent.
      {0, {{"system", prompt}}},
      {1, {{"system", prompt}, {"user", "now"}}},
      {3,
       {{"system", prompt},
        {"user", "old question"},
        {"assistant", "old answer"},
        {"user", "now"}}},
      {UINT64_MAX,
       {{"system", prompt},
        {"user", "old question"},
        {"assistant", "old answer"},
        {"user", "now"}}},
  };
  for (const Case& c : cases) {
    // Clears the rows that earlier cases wrote at a later date, keeping the two 2001 history rows;
    // timestamps compare as text.
    database().exec("DELETE FROM messages WHERE created_at > '2002'");
    state_.reset();
    config_.memory = {true, c.limit};
    ASSERT_TRUE(turn("now"));
    EXPECT_EQ(last_grok_messages(), c.sent) << c.limit;
  }
}

TEST_F(SendTextMessageTest, MemoryMessageOnlyWhenEnabledAndFound) {
  config_.provider = Provider::Grok;
  const std::string prompt = build_system_prompt(config_);
  struct Case {
    bool enabled;
    const char* row_sql;  // null: no memory row
    std::vector<Row> sent;
  };
  // A memory message appears only when memory is enabled and a user_profile row exists, even an
  // empty one. Its text is the value after the fixed heading.
  const Case cases[] = {
      {true, nullptr, {{"system", prompt}, {"user", "m"}}},
      {true,
       "'user_profile', ''",
       {{"system", prompt}, {"system", "Memory (structured JSON):\n"}, {"user", "m"}}},
      {true,
       "'user_profile', 'line1\nline2'",
       {{"system", prompt}, {"system", "Memory (structured JSON):\nline1\nline2"}, {"user", "m"}}},
      {false, "'user_profile', '{}'", {{"system", prompt}, {"user", "m"}}},
      // A value that cannot be read leaves the prompt without memory; the turn goes on.
      {true, "'user_profile', x'00ff'", {{"system", prompt}, {"user", "m"}}},
  };
  for (const Case& c : cases) {
    database().exec("DELETE FROM memory; DELETE FROM messages;");
    if (c.row_sql != nullptr) {
      database().exec(std::string("INSERT INTO memory (key, value, updated_at) VALUES (") +
                      c.row_sql + ", '2001-01-01T00:00:00Z')");
    }
    state_.reset();
    // A limit of 1 keeps history out of the compared messages.
    config_.memory = {c.enabled, 1};
    auto reply = turn("m");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(last_grok_messages(), c.sent) << (c.row_sql ? c.row_sql : "no row");
  }
}

TEST_F(SendTextMessageTest, EmptyChoicesStoreAndAnswerAnEmptyReply) {
  config_.provider = Provider::Grok;
  // An empty choices list is taken as an empty answer, and that empty answer is still stored as an
  // assistant row.
  grok_.reply_with({200, R"({"choices":[]})", "application/json"});
  auto reply = turn("hello");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->assistant_text, "");
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "hello"}, Row{"assistant", ""}));
}

// Failures of the request itself carry the provider and the base exactly as chosen; the user
// message stays stored and no reply is.
TEST_F(SendTextMessageTest, RequestFailuresGetTheSuffix) {
  struct Case {
    const char* name;
    Provider provider;
    std::string base_tail;  // appended to the fake's address
    testing::FakeGrok::Reply reply;
    std::string expected_start;
  };
  // Replies that aren't 2xx give "http status N: body", and a 200 body without readable choices
  // gives a decoding error. In both, the suffix quotes the chosen base verbatim, trailing slashes
  // included.
  const Case cases[] = {
      {"401 from the service",
       Provider::OpenAi,
       "",
       {401, R"({"error":"Unauthorized"})", "application/json"},
       R"(http status 401: {"error":"Unauthorized"} (provider=open_ai, base_url=)"},
      {"base with slashes",
       Provider::Grok,
       "///",
       {500, "boom", "text/plain"},
       "http status 500: boom (provider=grok, base_url="},
      {"null content",
       Provider::Grok,
       "/",
       {200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
        "application/json"},
       "http error: error decoding response body (provider=grok, base_url="},
      {"no choices",
       Provider::OpenAi,
       "",
       {200, R"({"id":"x"})", "application/json"},
       "http error: error decoding response body (provider=open_ai, base_url="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database().exec("DELETE FROM messages");
    state_.reset();
    grok_.reply_with(c.reply);
    config_.provider = c.provider;
    // Both bases point at the fake, so either provider reaches it.
    config_.openai.base_url = grok_.base_url() + c.base_tail;
    config_.grok.base_url = grok_.base_url() + c.base_tail;
    auto reply = turn("q");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected_start + grok_.base_url() + c.base_tail + ")");
    // Slashes at the end of the base don't change the path the fake sees.
    EXPECT_EQ(grok_requests().back().path, kChatPath);
    EXPECT_THAT(rows(), ElementsAre(Row{"user", "q"}));
  }
}

TEST_F(SendTextMessageTest, ProxyWithoutCredentialsGets401FromTheRealService) {
  config_.provider = Provider::OpenAi;
  // With no stored credentials the request goes out without Authorization, and the proxy's own 401
  // becomes the error.
  auto reply = turn("hi");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("http status 401: "));
  EXPECT_THAT(reply.error(),
              ::testing::EndsWith(" (provider=open_ai, base_url=" + proxy_.base_url() + ")"));
  const auto chats = proxy_.requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].header("Authorization"), std::nullopt);
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "hi"}));
}

TEST_F(SendTextMessageTest, ProxyAddressComesFromTheEnvironmentFirst) {
  config_.provider = Provider::OpenAi;
  config_.openai.base_url = "http://127.0.0.1:1/never";
  proxy_.add_account("acct", "pw");
  store_credentials("acct", "pw");
  // The environment variable outranks the configured base, which points at a closed port. A
  // trailing slash on it still reaches the chat path.
  setenv("PERCHLING_PROXY_URL", (proxy_.base_url() + "/").c_str(), 1);
  ASSERT_TRUE(turn("one"));
  EXPECT_EQ(proxy_.requests_to(kChatPath).size(), 1u);

  // An empty value is taken as it is: a bare path that is no address at all.
  setenv("PERCHLING_PROXY_URL", "", 1);
  auto reply = turn("two");
  ASSERT_FALSE(reply);
  // The builder error comes before any request, so the proxy count stays at 1, yet the user row is
  // already stored.
  EXPECT_THAT(reply.error(), StartsWith("http error: builder error"));
  EXPECT_THAT(reply.error(), ::testing::EndsWith(" (provider=open_ai, base_url=)"));
  EXPECT_EQ(proxy_.requests_to(kChatPath).size(), 1u);
  EXPECT_EQ(rows().back(), (Row{"user", "two"}));
}

TEST_F(SendTextMessageTest, TransportFailureNamesTheAddress) {
  std::string closed;
  {
    // The address is taken and the fake destroyed, leaving a port nothing listens on.
    testing::FakeGrok gone;
    closed = gone.base_url();
  }
  config_.provider = Provider::Grok;
  config_.grok.base_url = closed;
  auto reply = turn("hi");
  ASSERT_FALSE(reply);
  // Transport errors name the full request URL, then the base in the suffix.
  EXPECT_EQ(reply.error(), "http error: error sending request for url (" + closed +
                               "/v1/chat/completions) (provider=grok, base_url=" + closed + ")");
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "hi"}));
}

TEST_F(SendTextMessageTest, FailuresBeforeTheRequestAndWhatTheyLeaveStored) {
  struct Case {
    const char* name;
    std::function<void(SendTextMessageTest&)> arrange;
    std::string expected;  // whole text, or its start when ending in "..."
    std::vector<Row> rows;
  };
  // Lock failures and a refused user insert leave nothing stored. Unreadable history and
  // credential errors on the proxy path come after the user row is written. None of them reaches
  // the service or carries the provider suffix.
  const Case cases[] = {
      {"configuration lock poisoned",
       [](SendTextMessageTest& t) { poison(t.state().config); },
       "cfg lock poisoned",
       {}},
      {"store lock poisoned",
       [](SendTextMessageTest& t) { poison(t.state().store); },
       "db lock poisoned",
       {}},
      {"user message refused",
       [](SendTextMessageTest& t) {
         t.database().exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'user' "
             "BEGIN SELECT RAISE(ABORT, 'no user rows'); END");
       },
       "sqlite error: no user rows",
       {}},
      {"history unreadable",
       [](SendTextMessageTest& t) {
         // A history row whose content is a blob makes reading the history fail.
         t.database().exec("INSERT INTO messages VALUES ('blob', '" + t.store_.session_id +
                           "', 'user', x'00ff', '2001-01-01T00:00:00Z')");
       },
       "sqlite error: ...",
       {{"user", "<blob>"}, {"user", "q"}}},
      {"credentials unreadable",
       [](SendTextMessageTest& t) {
         t.config_.provider = Provider::OpenAi;
         t.credentials_->read_error =
             AppError::shell_path("Couldn't access platform secure storage: locked");
       },
       error_message(AppError::shell_path("Couldn't access platform secure storage: locked")),
       {{"user", "q"}}},
      {"credentials not JSON",
       [](SendTextMessageTest& t) {
         t.config_.provider = Provider::OpenAi;
         auto entry = credential_entry();
         t.credentials_->put(entry->target, "not json");
       },
       "json error: ...",
       {{"user", "q"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier cases arranged and puts the provider back to Grok before arrange may
    // change it.
    database().exec("DROP TRIGGER IF EXISTS refuse; DELETE FROM messages;");
    state_.reset();
    credentials_ = std::make_unique<MemoryCredentialStore>();
    config_.provider = Provider::Grok;
    c.arrange(*this);
    auto reply = turn("q");
    ASSERT_FALSE(reply);
    if (c.expected.ends_with("...")) {
      EXPECT_THAT(reply.error(), StartsWith(c.expected.substr(0, c.expected.size() - 3)));
    } else {
      EXPECT_EQ(reply.error(), c.expected);
    }
    EXPECT_THAT(reply.error(), ::testing::Not(::testing::HasSubstr("provider=")));
    std::vector<Row> stored;
    // Blob content is shown as <blob> so that every row compares as text.
    for (auto& row : database().query(
             "SELECT role, CASE typeof(content) WHEN 'blob' THEN '<blob>' ELSE content END "
             "FROM messages ORDER BY rowid")) {
      stored.push_back(row);
    }
    EXPECT_EQ(stored, c.rows);
    EXPECT_TRUE(grok_requests().empty());
  }
}

TEST_F(SendTextMessageTest, FailuresAfterTheReplyLeaveOnlyTheUserMessage) {
  config_.provider = Provider::Grok;
  // The store lock breaks while the request is under way.
  grok_.respond_with([this](const testing::FakeGrok::Request&) {
    // Breaks the lock after the user row is written and before the reply is stored, so the turn
    // fails with the lock error.
    poison(state().store);
    return testing::FakeGrok::Reply{200, testing::FakeGrok::reply_body("late"), "application/json"};
  });
  state();
  auto reply = turn("first");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "db lock poisoned");
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "first"}));

  database().exec("DELETE FROM messages");
  state_.reset();
  grok_.reply_with({200, testing::FakeGrok::reply_body("late"), "application/json"});
  // The request succeeds, but storing the assistant row is refused, so only the user row remains.
  database().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
      "BEGIN SELECT RAISE(ABORT, 'no replies'); END");
  reply = turn("second");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "sqlite error: no replies");
  EXPECT_THAT(rows(), ElementsAre(Row{"user", "second"}));
}

TEST_F(SendTextMessageTest, FailedTurnsLeaveTheirUserMessageInLaterHistory) {
  config_.provider = Provider::Grok;
  // The 503 fails this turn, but its user row stays and is sent as history in the next one.
  grok_.reply_with({503, "down", "text/plain"});
  ASSERT_FALSE(turn("lost"));
  grok_.reply_with({200, testing::FakeGrok::reply_body("back"), "application/json"});
  ASSERT_TRUE(turn("again"));
  const auto sent = last_grok_messages();
  // The system prompt, then both user messages in order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (Row{"user", "lost"}));
  EXPECT_EQ(sent[2], (Row{"user", "again"}));
}

}  // namespace
}  // namespace hearthkin

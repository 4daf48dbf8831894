/*
 * Exercises the proxy account commands against the fixture's fake chat proxy and an in-memory
 * credential store. The commands covered are setting, reading status, clearing, validating,
 * logging in, requesting a code and verifying a registration. Each answer is compared as text:
 * JSON for success, "error: " plus the message for failure. The tests check which inputs are
 * rejected before the lock or the network, which proxy replies count as success, and that a failed
 * step leaves the stored entry as it was. A final test checks that no error text carries the
 * password.
 */
#include "commands/account_commands.h"

#include <gtest/gtest.h>

#include "account/memory_credential_store.h"
#include "account/proxy_credentials.h"
#include "account_test_support.h"
#include "commands/command_table.h"
#include "core/async_runtime.h"
#include "raw_http_server.h"

namespace hearthkin {
namespace {

using testing::AccountFixture;
using testing::answer_text;

// The key under which the credential record is kept in the store.
constexpr const char* kTarget = "proxy_credentials.hearthkin";

// Each test gets a fresh memory store beside the fixture's fake proxy and application state.
class AccountCommandsTest : public AccountFixture {
 protected:
  MemoryCredentialStore store;
};

// Only the account id is checked for blankness, including the ideographic space U+3000 and tabs or
// newlines. The password only has to be non-empty, so "   " is accepted. Accepted values are kept
// as given, with their surrounding spaces.
TEST_F(AccountCommandsTest, SetCredentialsChecksOnlyBlankIdsAndEmptyPasswords) {
  struct Case {
    const char* account_id;
    const char* password;
    const char* answer;
  };
  const Case cases[] = {
      {"", "p", "error: account_id/password required"},
      {"   ", "p", "error: account_id/password required"},
      {"\u3000", "p", "error: account_id/password required"},
      {"\t\n", "p", "error: account_id/password required"},
      {"a", "", "error: account_id/password required"},
      {"a", "   ", "null"},
      {" a ", "p", "null"},
  };
  for (const Case& c : cases) {
    // A fresh store for each case lets the write count be checked case by case.
    MemoryCredentialStore fresh;
    EXPECT_EQ(answer_text(proxy_set_credentials(fresh, c.account_id, c.password)), c.answer)
        << "[" << c.account_id << "]";
    // An accepted case writes exactly once; a rejected case writes nothing.
    EXPECT_EQ(fresh.writes, std::string(c.answer) == "null" ? 1 : 0);
  }
  ASSERT_TRUE(proxy_set_credentials(store, " a ", "p").ok());
  EXPECT_EQ(store.secret(kTarget), R"({"account_id":" a ","password":"p"})");
  // Setting credentials stores locally and never contacts the proxy.
  EXPECT_TRUE(fake.requests().empty());
}

// The status shows the stored id verbatim, spaces included. An empty password counts as no
// credentials, and malformed stored JSON is an error rather than "no credentials".
TEST_F(AccountCommandsTest, AccountStatusNamesTheStoredIdButNeverThePassword) {
  EXPECT_EQ(answer_text(proxy_get_account_status(store)),
            R"({"has_credentials":false,"account_id":null})");
  store.put(kTarget, R"({"account_id":" acct 1 ","password":"secret-pw"})");
  EXPECT_EQ(answer_text(proxy_get_account_status(store)),
            R"({"has_credentials":true,"account_id":" acct 1 "})");
  store.put(kTarget, R"({"account_id":"acct","password":""})");
  EXPECT_EQ(answer_text(proxy_get_account_status(store)),
            R"({"has_credentials":false,"account_id":null})");
  store.put(kTarget, "{oops");
  EXPECT_EQ(answer_text(proxy_get_account_status(store)),
            "error: json error: key must be a string at line 1 column 2");
}

// Clearing is idempotent. A removal failure from the store is surfaced as a path error rather than
// ignored.
TEST_F(AccountCommandsTest, ClearingWithoutAnEntryIsFine) {
  EXPECT_EQ(answer_text(proxy_clear_credentials(store)), "null");
  store.put(kTarget, "anything");
  EXPECT_EQ(answer_text(proxy_clear_credentials(store)), "null");
  EXPECT_FALSE(store.secret(kTarget));
  store.remove_error = AppError::shell_path("Platform secure storage failure: denied");
  EXPECT_EQ(answer_text(proxy_clear_credentials(store)),
            "error: path error: Platform secure storage failure: denied");
}

// Every validation failure answers false, and with nothing stored no request is made at all. These
// failures are a wrong password, an ok:false reply, a reply missing accountId, non-JSON, 429 or
// 503, and an empty proxy variable.
TEST_F(AccountCommandsTest, ValidateStoredAnswersFalseForEveryValidationFailure) {
  fake.add_account("acct", "pw");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "false");
  EXPECT_TRUE(fake.requests().empty());

  store.put(kTarget, R"({"account_id":"acct","password":"pw"})");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "true");
  auto seen = fake.requests_to("/auth/validate");
  ASSERT_EQ(seen.size(), 1u);
  // Validation sends the stored record as Basic authorization, with an empty body and no
  // Content-Type.
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWNjdDpwdw==");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Content-Type"));

  store.put(kTarget, R"({"account_id":"acct","password":"wrong"})");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "false");

  store.put(kTarget, R"({"account_id":"acct","password":"pw"})");
  // Each canned reply replaces the fake's own handling of /auth/validate, one at a time.
  const fakes::CannedReply replies[] = {
      {200, R"({"ok":false,"accountId":"acct"})"},  {200, R"({"ok":true})"}, {200, "not json"},
      {429, R"({"error":"Daily limit exceeded"})"}, {503, "down"},
  };
  for (const auto& reply : replies) {
    fake.set_canned_reply("/auth/validate", reply);
    EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "false") << reply.body;
  }
  fake.clear_canned_reply("/auth/validate");

  ::setenv("PERCHLING_PROXY_URL", "", 1);
  // With the proxy variable set but empty, validation answers false without sending anything.
  fake.clear_log();
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "false");
  EXPECT_TRUE(fake.requests().empty());
  ::setenv("PERCHLING_PROXY_URL", fake.base_url().c_str(), 1);
  // Pointing the variable back at the fake makes the same stored record valid again.
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "true");
}

// A stored text that does not parse is an error, not false, and is caught before any request.
TEST_F(AccountCommandsTest, ValidateStoredRejectsAStoredTextThatIsNotTheRecord) {
  store.put(kTarget, "not json");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)),
            "error: json error: expected ident at line 1 column 2");
  store.put(kTarget, "");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)),
            "error: json error: EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(fake.requests().empty());
}

// Login validates against the proxy first, then stores the record exactly as given, with the
// spaces in both the id and the password kept.
TEST_F(AccountCommandsTest, LoginValidatesFirstAndStoresTheRecordUnchanged) {
  fake.add_account(" acct ", "p w");
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, " acct ", "p w")), "null");
  EXPECT_EQ(store.secret(kTarget), R"({"account_id":" acct ","password":"p w"})");
  auto seen = fake.requests_to("/auth/validate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic IGFjY3QgOnAgdw==");
  EXPECT_EQ(answer_text(proxy_get_account_status(store)),
            R"({"has_credentials":true,"account_id":" acct "})");
}

// Each login failure maps to its own error. A real 401 passes through with its body. ok:false with
// an accountId becomes "invalid credentials", ok:false without one is a decoding error, and a 500
// passes through. After each case the previously stored record is untouched.
TEST_F(AccountCommandsTest, LoginFailuresLeaveTheStoredEntryAsItWas) {
  fake.add_account("acct", "pw");
  const std::string before = R"({"account_id":"before","password":"b"})";
  struct Case {
    std::optional<fakes::CannedReply> reply;
    const char* password;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt, "wrong", R"(error: http status 401: {"error":"Unauthorized"})"},
      {fakes::CannedReply{200, R"({"ok":false,"accountId":"acct"})"}, "pw",
       "error: path error: invalid credentials"},
      {fakes::CannedReply{200, R"({"ok":false})"}, "pw",
       "error: http error: error decoding response body"},
      {fakes::CannedReply{500, "boom"}, "pw", "error: http status 500: boom"},
  };
  for (const Case& c : cases) {
    // The entry is reset before each case so the check after the call shows whether that call
    // wrote anything.
    store.put(kTarget, before);
    if (c.reply) {
      fake.set_canned_reply("/auth/validate", *c.reply);
    } else {
      fake.clear_canned_reply("/auth/validate");
    }
    EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "acct", c.password)),
              c.answer);
    EXPECT_EQ(store.secret(kTarget), before);
  }
}

// Blank-id and empty-password checks run before the configuration lock is taken. Every command
// that needs the proxy address then fails with "cfg lock poisoned", with no request and no write.
TEST_F(AccountCommandsTest, LoginChecksItsInputBeforeTheLockAndTheNetwork) {
  poison_config_lock();
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "\u3000", "pw")),
            "error: account_id/password required");
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "a", "")),
            "error: account_id/password required");
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "a", "pw")),
            "error: cfg lock poisoned");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "error: cfg lock poisoned");
  EXPECT_EQ(answer_text(proxy_auth_request(*state, "a@b.test")), "error: cfg lock poisoned");
  EXPECT_EQ(answer_text(proxy_auth_verify_and_store(*state, store, "a@b.test", "1", "pw")),
            "error: cfg lock poisoned");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(store.writes, 0);
}

// An empty proxy variable makes the request unbuildable, so each network command fails with
// "builder error" before sending or storing.
TEST_F(AccountCommandsTest, AnEmptyProxyVariableFailsBeforeAnythingIsSent) {
  fake.add_account("acct", "pw");
  ::setenv("PERCHLING_PROXY_URL", "", 1);
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "acct", "pw")),
            "error: http error: builder error");
  EXPECT_EQ(answer_text(proxy_auth_request(*state, "a@b.test")),
            "error: http error: builder error");
  EXPECT_EQ(answer_text(proxy_auth_verify_and_store(*state, store, "a@b.test", "1", "pw")),
            "error: http error: builder error");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(store.writes, 0);
}

// 1300 password characters plus the 32-unit record frame make 1332 UTF-16 units, above the store's
// 1280-unit limit (2560 bytes). Validation is still sent once, and only the store step fails.
TEST_F(AccountCommandsTest, ALoginTooLongForTheStoreIsValidatedButNotStored) {
  const std::string password(1300, 'p');
  fake.add_account("acct", password);
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "acct", password)),
            "error: path error: Attribute 'password' is longer than platform limit of 2560 "
            "chars");
  EXPECT_EQ(fake.requests_to("/auth/validate").size(), 1u);
  EXPECT_EQ(store.writes, 0);
  EXPECT_FALSE(store.secret(kTarget));
}

// The address is sent as typed, with its spaces, fullwidth letter and escaped quote, as JSON and
// without authorization.
TEST_F(AccountCommandsTest, AuthRequestSendsTheAddressUnchecked) {
  EXPECT_EQ(answer_text(proxy_auth_request(*state, " Ａ\"b@x ")), "null");
  auto seen = fake.requests_to("/auth/request");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":" Ａ\"b@x "})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Authorization"));
}

// A 409 and the fake's address error pass through as status errors. Any 200 body, even empty or
// non-JSON, answers null.
TEST_F(AccountCommandsTest, AuthRequestAnswers) {
  fake.add_account("acct", "pw");  // its address is acct@example.test
  EXPECT_EQ(answer_text(proxy_auth_request(*state, "acct@example.test")),
            R"(error: http status 409: {"error":"Account already exists"})");
  EXPECT_NE(answer_text(proxy_auth_request(*state, "no-at-sign")).find("Invalid `to` field"),
            std::string::npos);

  for (const char* body : {"", "not json", "{\"ok\":1}"}) {
    fake.set_canned_reply("/auth/request", {200, body, "text/plain"});
    EXPECT_EQ(answer_text(proxy_auth_request(*state, "new@example.test")), "null") << body;
  }

  // 5000 "日" characters in an error body are cut to 1200 characters, not bytes; each is three
  // UTF-8 bytes.
  std::string japanese;
  for (int i = 0; i < 5000; ++i)
    japanese += "日";
  fake.set_canned_reply("/auth/request", {429, japanese, "text/plain; charset=utf-8"});
  auto answer = proxy_auth_request(*state, "new@example.test");
  ASSERT_FALSE(answer.ok());
  std::string expected = "http status 429: ";
  for (int i = 0; i < 1200; ++i)
    expected += "日";
  EXPECT_EQ(answer.error(), expected);
}

// A requested code is verified and the new account is stored. The verify body lists its keys in
// alphabetical order: code, email, password. The command answers the new id as a JSON string.
TEST_F(AccountCommandsTest, RegistrationSendsTheKeysInOrderAndStoresTheNewAccount) {
  fake.set_fixed_code("123456");
  ASSERT_EQ(answer_text(proxy_auth_request(*state, "new@example.test")), "null");
  ASSERT_EQ(fake.issued_code("new@example.test"), "123456");

  EXPECT_EQ(answer_text(
                proxy_auth_verify_and_store(*state, store, "new@example.test", "123456", " pw\" ")),
            "\"acct_0001\"");
  auto seen = fake.requests_to("/auth/verify");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"code":"123456","email":"new@example.test","password":" pw\" "})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(store.secret(kTarget), R"({"account_id":"acct_0001","password":" pw\" "})");
  EXPECT_EQ(answer_text(proxy_validate_stored(*state, store)), "true");
}

// Verify needs an accountId string in every 200 reply. ok:false with one becomes "verify failed",
// and a missing, null or non-JSON reply is a decoding error. A 201 with extra members in another
// order succeeds, and only successful cases store anything.
TEST_F(AccountCommandsTest, VerifyAnswers) {
  struct Case {
    fakes::CannedReply reply;
    std::string answer;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {{200, R"({"ok":false,"accountId":""})"}, "error: path error: verify failed", std::nullopt},
      // `accountId` is required also when the service refused.
      {{200, R"({"ok":false})"}, "error: http error: error decoding response body", std::nullopt},
      {{200, R"({"ok":true,"accountId":null})"},
       "error: http error: error decoding response body",
       std::nullopt},
      {{200, "<html>"}, "error: http error: error decoding response body", std::nullopt},
      {{409, R"({"error":"Account already exists"})"},
       R"(error: http status 409: {"error":"Account already exists"})",
       std::nullopt},
      {{201, R"({"accountId":" x ","ok":true,"more":[1]})"},
       "\" x \"",
       R"({"account_id":" x ","password":"pw"})"},
      {{200, R"({"ok":true,"accountId":""})"}, "\"\"", R"({"account_id":"","password":"pw"})"},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore fresh;
    fake.set_canned_reply("/auth/verify", c.reply);
    EXPECT_EQ(answer_text(proxy_auth_verify_and_store(*state, fresh, "e@x.test", "1", "pw")),
              c.answer)
        << c.reply.body;
    EXPECT_EQ(fresh.secret(kTarget), c.stored) << c.reply.body;
  }
  // An empty account id is stored, but does not count as credentials.
  MemoryCredentialStore empty_id;
  empty_id.put(kTarget, R"({"account_id":"","password":"pw"})");
  EXPECT_EQ(answer_text(proxy_get_account_status(empty_id)),
            R"({"has_credentials":false,"account_id":null})");
}

// The proxy answers every request with a 307 to another fake that would accept anything. The
// client stops with a redirect error naming the first URL. That gives two requests to the
// redirecting service, none to the target, and nothing stored.
TEST_F(AccountCommandsTest, APasswordIsNeverCarriedAlongARedirect) {
  fakes::FakeChatProxy elsewhere;
  ASSERT_TRUE(elsewhere.start());
  elsewhere.set_canned_reply("/auth/verify", {200, R"({"ok":true,"accountId":"invented"})"});
  elsewhere.set_canned_reply("/auth/validate", {200, R"({"ok":true,"accountId":"invented"})"});
  const std::string target = elsewhere.base_url();
  testing::RawHttpServer service([&target](const testing::RawHttpServer::Request& request) {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target + request.target() +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  });
  ::setenv("PERCHLING_PROXY_URL", service.url("").c_str(), 1);

  EXPECT_EQ(
      answer_text(proxy_auth_verify_and_store(*state, store, "e@x.test", "1", "pw")),
      "error: http error: error following redirect for url (" + service.url("/auth/verify") + ")");
  EXPECT_EQ(answer_text(proxy_login_with_validation(*state, store, "acct", "pw")),
            "error: http error: error following redirect for url (" +
                service.url("/auth/validate") + ")");
  EXPECT_EQ(store.secret(kTarget), std::nullopt);
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A store failure after a successful verification is reported, not hidden behind the verified id.
TEST_F(AccountCommandsTest, AFailedStoreAfterVerificationIsReported) {
  store.write_error = AppError::shell_path("Couldn't access platform secure storage: locked");
  fake.set_canned_reply("/auth/verify", {200, R"({"ok":true,"accountId":"acct"})"});
  EXPECT_EQ(answer_text(proxy_auth_verify_and_store(*state, store, "e@x.test", "1", "pw")),
            "error: path error: Couldn't access platform secure storage: locked");
}

// Error texts are collected from every failure path that sees the password: a wrong login, refused
// or broken replies, an oversized set, a truncated stored record and an unreachable proxy. None
// may contain the password or even its "Zq9" fragment.
TEST_F(AccountCommandsTest, NoErrorTextCarriesThePassword) {
  const std::string password = "Zq9-unique-password-Zq9";
  std::vector<std::string> texts;
  auto collect = [&texts](const CommandAnswer& answer) { texts.push_back(answer_text(answer)); };
  fake.add_account("acct", "other");
  collect(proxy_login_with_validation(*state, store, "acct", password));
  fake.set_canned_reply("/auth/validate", {200, R"({"ok":false,"accountId":"acct"})"});
  collect(proxy_login_with_validation(*state, store, "acct", password));
  fake.set_canned_reply("/auth/validate", {200, "{"});
  collect(proxy_login_with_validation(*state, store, "acct", password));
  fake.set_canned_reply("/auth/verify", {200, R"({"ok":false,"accountId":""})"});
  collect(proxy_auth_verify_and_store(*state, store, "e@x.test", "1", password));
  fake.set_canned_reply("/auth/verify", {200, "{"});
  collect(proxy_auth_verify_and_store(*state, store, "e@x.test", "1", password));
  collect(proxy_set_credentials(store, "a", password + std::string(1300, 'x')));
  // The stored record holds the password but lacks its closing brace, so parsing fails.
  store.put(kTarget, "{\"account_id\":\"a\",\"password\":\"" + password + "\"");
  collect(proxy_get_account_status(store));
  collect(proxy_validate_stored(*state, store));
  ::setenv("PERCHLING_PROXY_URL", "http://127.0.0.1:1", 1);
  collect(proxy_login_with_validation(*state, store, "acct", password));
  collect(proxy_auth_verify_and_store(*state, store, "e@x.test", "1", password));
  for (const std::string& text : texts) {
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find("Zq9"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace hearthkin

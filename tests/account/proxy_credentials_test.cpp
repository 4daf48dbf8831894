/*
 * Tests the proxy credential record: its JSON form, the reader's accepted shapes and error texts,
 * and loading, storing and deleting it in a memory store. It also covers the platform length limit
 * and the entry description.
 */
#include "account/proxy_credentials.h"

#include <gtest/gtest.h>

#include "account/memory_credential_store.h"

namespace hearthkin {
namespace {

constexpr const char* kTarget = "proxy_credentials.hearthkin";

TEST(ProxyCredentialsJsonTest, CompactFormInMemberOrder) {
  auto text = serialize_proxy_credentials({" a\"\\b ", "p\n\x01日本\x7f"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"account_id\":\" a\\\"\\\\b \",\"password\":\"p\\n\\u0001日本\x7f\"}");
  auto back = parse_proxy_credentials(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (ProxyCredentials{" a\"\\b ", "p\n\x01日本\x7f"}));
}

// The reader accepts the two-element array form, extra members, any member order and surrounding
// whitespace. Errors carry line and column, and duplicates, wrong arity, wrong types, null and
// trailing text are rejected.
TEST(ProxyCredentialsJsonTest, ReadingFollowsTheRecordRules) {
  struct Case {
    const char* text;
    const char* outcome;  // "ok:<id>/<password>" or the error text
  };
  const Case cases[] = {
      {"[\"a\",\"p\"]", "ok:a/p"},
      {" {\"x\":[1,{}],\"password\":\"p\",\"account_id\":\"a\"} ", "ok:a/p"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"account_id\":\"a\"}", "missing field `password` at line 1 column 18"},
      {"{\"account_id\":\"a\",\"account_id\":\"b\",\"password\":\"p\"}",
       "duplicate field `account_id` at line 1 column 30"},
      {"[\"a\"]",
       "invalid length 1, expected struct ProxyCredentials with 2 elements at line 1 "
       "column 5"},
      {"{\"account_id\":1,\"password\":\"p\"}",
       "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"null", "invalid type: null, expected struct ProxyCredentials at line 1 column 4"},
      {"{\"account_id\":\"a\",\"password\":\"p\"} x", "trailing characters at line 1 column 35"},
  };
  for (const Case& c : cases) {
    auto read = parse_proxy_credentials(c.text);
    std::string outcome =
        read.ok() ? "ok:" + read->account_id + "/" + read->password : read.error().text();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

// Loading gives "none" for an absent entry, an empty password or a blank id, including U+3000. A
// usable record comes back with its spaces untouched. Unparseable text is a json error, and
// invalid UTF-8 fails as a path error.
TEST(ProxyCredentialsStoreTest, UsableRecordsOnlyAndExactlyAsStored) {
  struct Case {
    std::optional<std::string> secret;
    std::string outcome;  // "none", "record:<id>|<password>" or the error's display text
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {R"({"account_id":" acct ","password":" "})", "record: acct | "},
      {R"({"account_id":"acct","password":""})", "none"},
      {R"({"account_id":"   ","password":"p"})", "none"},
      {"{\"account_id\":\"\u3000\",\"password\":\"p\"}", "none"},
      {"", "json error: EOF while parsing a value at line 1 column 0"},
      {"not json", "json error: expected ident at line 1 column 2"},
      {"{\"account_id\":\"\xff\",\"password\":\"p\"}",
       "path error: Password cannot be UTF-8 encoded"},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    if (c.secret)
      store.put(kTarget, *c.secret);
    auto loaded = load_proxy_credentials(store);
    std::string outcome = !loaded.ok() ? error_message(loaded.error())
                          : !loaded->has_value()
                              ? "none"
                              : "record:" + (*loaded)->account_id + "|" + (*loaded)->password;
    EXPECT_EQ(outcome, c.outcome) << c.secret.value_or("<none>");
  }

  // A read failure from the store itself is passed through as its path error.
  MemoryCredentialStore failing;
  failing.read_error = AppError::shell_path("Platform secure storage failure: broken");
  auto loaded = load_proxy_credentials(failing);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(error_message(loaded.error()), "path error: Platform secure storage failure: broken");
}

// A second store replaces the first, and deleting an absent entry still succeeds.
TEST(ProxyCredentialsStoreTest, WritesTheCompactJsonUnderTheTargetReplacingTheOldOne) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store_proxy_credentials(store, {"old", "pw"}).ok());
  ASSERT_TRUE(store_proxy_credentials(store, {" new ", "p w"}).ok());
  EXPECT_EQ(store.secret(kTarget), R"({"account_id":" new ","password":"p w"})");
  ASSERT_TRUE(delete_proxy_credentials(store).ok());
  EXPECT_FALSE(store.secret(kTarget));
  EXPECT_TRUE(delete_proxy_credentials(store).ok());
}

TEST(ProxyCredentialsStoreTest, TheSecretMayTakeAtMost2560BytesOfUtf16) {
  // {"account_id":"a","password":""} is 32 code units; the password fills the rest.
  const std::size_t frame = 32;
  const std::string too_long =
      "path error: Attribute 'password' is longer than platform limit of 2560 chars";
  struct Case {
    std::string password;
    bool fits;
  };
  std::string astral_fit;  // U+1F600 counts two units
  for (std::size_t i = 0; i < (1280 - frame) / 2; ++i)
    astral_fit += "\U0001F600";
  const Case cases[] = {
      {std::string(1280 - frame, 'x'), true},
      {std::string(1281 - frame, 'x'), false},
      {astral_fit, true},
      {astral_fit + "x", false},
      // Three UTF-8 bytes, one unit each.
      {[] {
         std::string s;
         for (std::size_t i = 0; i < 1280 - frame; ++i)
           s += "語";
         return s;
       }(),
       true},
      // An escape takes six units.
      {std::string((1280 - frame) / 6, '\x01'), true},
      {std::string((1280 - frame) / 6 + 1, '\x01'), false},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    store.put(kTarget, "previous");
    auto stored = store_proxy_credentials(store, {"a", c.password});
    if (c.fits) {
      EXPECT_TRUE(stored.ok()) << c.password.size();
    } else {
      ASSERT_FALSE(stored.ok()) << c.password.size();
      EXPECT_EQ(error_message(stored.error()), too_long);
      EXPECT_EQ(store.writes, 0);
      EXPECT_EQ(store.secret(kTarget), "previous");
    }
  }
}

// The entry's target joins its user and service, and its label ends by naming both.
TEST(ProxyCredentialsStoreTest, TheEntryDescription) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->target, "proxy_credentials.hearthkin");
  EXPECT_EQ(entry->service, "hearthkin");
  EXPECT_EQ(entry->user, "proxy_credentials");
  EXPECT_TRUE(entry->label.ends_with(" for service 'hearthkin', user 'proxy_credentials'"))
      << entry->label;
}

}  // namespace
}  // namespace hearthkin

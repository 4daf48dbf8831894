// Runs against a private gnome-keyring on a private bus (run_with_keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <future>

#include "account/platform_credential_store.h"
#include "account/proxy_credentials.h"
#include "account_test_support.h"
#include "commands/account_commands.h"
#include "commands/command_table.h"
#include "core/async_runtime.h"

namespace hearthkin {
namespace {

using testing::AccountFixture;
using testing::answer_text;

// Every access failure is expected to start with this text, and the reason reported by the store
// follows it.
const char* const kAccessPrefix = "path error: Couldn't access platform secure storage: ";

// Runs a shell line (secret-tool, as another program would) and answers its output.
std::string shell(const std::string& line) {
  // Only stdout is captured, so callers append 2>&1 when they want error text. If popen fails, the
  // result is an empty string, and the command's exit status is never checked.
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr)
    return out;
  std::array<char, 512> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// The items under our target as secret-tool lists them (one "[/path]" line per item).
std::string listing() {
  // stderr is merged in so that a failed search shows its reason in the assertion messages that
  // print this listing.
  return shell("secret-tool search --all target proxy_credentials.hearthkin 2>&1");
}

// Counts the lines that begin with "[/". A "\n" is put in front so that the first line also
// matches the "\n[/" search. For example, "[/a]\n x\n[/b]\n" becomes "\n[/a]\n x\n[/b]\n", which
// has two matches and gives 2.
int item_count() {
  std::string text = "\n" + listing();
  int count = 0;
  for (std::size_t pos = text.find("\n[/"); pos != std::string::npos;
       pos = text.find("\n[/", pos + 1)) {
    ++count;
  }
  return count;
}

// Removes every item with this target attribute, including items written by other programs, so
// that each test starts from an empty keyring.
void clear_items() {
  shell("secret-tool clear target proxy_credentials.hearthkin");
}

// Locks the collection behind the default alias through libsecret directly. Being a void function,
// an ASSERT failure here returns at once and skips the frees below.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  GList* locked = nullptr;
  secret_service_lock_sync(service, objects, nullptr, &locked, &error);
  // The streamed message is evaluated only when the assertion fails, which is when error is set.
  ASSERT_EQ(error, nullptr) << error->message;
  // Exactly one object, the default collection, must be reported as locked.
  ASSERT_EQ(g_list_length(locked), 1u);
  // The returned list owns a reference to each object, so g_list_free_full unrefs them. The input
  // list only borrows the collection, which gets its own unref below.
  g_list_free_full(locked, g_object_unref);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

// The store is built when the fixture object is constructed, before SetUp runs. SetUp then empties
// the keyring and fills entry from credential_entry(), and every test uses that entry for its
// direct read, write and remove calls.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_items();
    auto described = credential_entry();
    // A failure here returns from SetUp, so the test body never sees an unset entry.
    ASSERT_TRUE(described.ok());
    entry = *described;
  }
  std::unique_ptr<CredentialStore> store = platform_credential_store();
  CredentialEntry entry;
};

TEST_F(SecretServiceStoreTest, WritesReadsReplacesAndRemovesOneItem) {
  // An absent entry is a successful read of an empty optional, not an error.
  auto none = store->read(entry);
  ASSERT_TRUE(none.ok()) << error_message(none.error());
  EXPECT_FALSE(none->has_value());

  // The second write must replace the first item rather than add one, which the item count of 1
  // below confirms.
  ASSERT_TRUE(store->write(entry, "first").ok());
  ASSERT_TRUE(store->write(entry, "second \xe6\x97\xa5").ok());
  auto read = store->read(entry);
  ASSERT_TRUE(read.ok()) << error_message(read.error());
  EXPECT_EQ(read->value_or("<none>"), "second \xe6\x97\xa5");
  EXPECT_EQ(item_count(), 1) << listing();

  std::string text = listing();
  // These are the three attributes the store puts on its item, as secret-tool prints them.
  EXPECT_NE(text.find("attribute.target = proxy_credentials.hearthkin"), std::string::npos) << text;
  EXPECT_NE(text.find("attribute.service = hearthkin"), std::string::npos) << text;
  EXPECT_NE(text.find("attribute.user = proxy_credentials"), std::string::npos) << text;
  // The item's label must end with this text, and the trailing newline pins it to the end of the
  // line.
  EXPECT_NE(text.find(" for service 'hearthkin', user 'proxy_credentials'\n"), std::string::npos)
      << text;

  ASSERT_TRUE(store->remove(entry).ok());
  EXPECT_FALSE(store->read(entry)->has_value());
  EXPECT_EQ(item_count(), 0);
  // Removing an entry that is already gone still succeeds.
  EXPECT_TRUE(store->remove(entry).ok());
}

TEST_F(SecretServiceStoreTest, AnItemOfAnotherProgramUnderTheTargetIsTheEntry) {
  // Stores an item that carries only the target attribute, the way another program could. The load
  // must still find it as the entry.
  shell(
      "printf '%s' '{\"account_id\":\"other\",\"password\":\"pw\"}' | secret-tool store "
      "--label=other target proxy_credentials.hearthkin");
  auto loaded = load_proxy_credentials(*store);
  ASSERT_TRUE(loaded.ok()) << error_message(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->account_id, "other");

  // Storing through the store replaces that foreign item instead of adding a second one, and the
  // stored JSON keeps account_id before password.
  ASSERT_TRUE(store_proxy_credentials(*store, {"mine", "pw2"}).ok());
  EXPECT_EQ(item_count(), 1) << listing();
  EXPECT_EQ(shell("secret-tool lookup target proxy_credentials.hearthkin"),
            R"({"account_id":"mine","password":"pw2"})");
}

TEST_F(SecretServiceStoreTest, ASecretThatIsNotUtf8) {
  // A secret whose bytes are not valid UTF-8 must make the load fail with this exact message, not
  // return mangled text.
  shell("printf '\\377\\376' | secret-tool store --label=x target proxy_credentials.hearthkin");
  auto loaded = load_proxy_credentials(*store);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(error_message(loaded.error()), "path error: Password cannot be UTF-8 encoded");
}

// The page's path: every account command through the command table, the credentials in
// the Secret Service, the fake service behind them.
class AccountBridgeTest : public AccountFixture {
 protected:
  // The keyring is emptied before the base fixture is set up. The command context is then pointed
  // at this fixture's runtime and state, which every call below uses.
  void SetUp() override {
    clear_items();
    AccountFixture::SetUp();
    ctx.runtime = &runtime;
    ctx.state = state.get();
  }

  // Answers a command's reply as text. When the table does not take the name, it returns the
  // not-found text at once, because no response would ever arrive to complete the future.
  std::string call(const std::string& command, JsonValue args) {
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    // Keeping the promise in a shared_ptr lets the callback be copied, and keeps the promise alive
    // for as long as any copy of the callback exists.
    auto shared = std::make_shared<std::promise<CommandAnswer>>(std::move(answered));
    Invoke invoke;
    invoke.command = command;
    invoke.payload.json = std::move(args);
    invoke.respond = [shared](CommandAnswer answer) { shared->set_value(std::move(answer)); };
    if (!invoke_handler(std::move(invoke), ctx)) {
      return command_not_found_text(command);
    }
    return answer_text(future.get());
  }

  AsyncRuntime runtime;
  CommandContext ctx;
};

// Runs the whole account flow against the fake service, which is given a fixed verification code.
TEST_F(AccountBridgeTest, RegisterCheckLoginAndClear) {
  const std::string password = "bridge-Pw-7731";
  fake.set_fixed_code("424242");
  EXPECT_EQ(call("proxy_get_account_status", JsonValue::array()),
            R"({"has_credentials":false,"account_id":null})");
  EXPECT_EQ(call("proxy_validate_stored", JsonValue::object()), "false");

  // A request code answers null. Verify-and-store then creates the account and answers its id,
  // which is now readable from the status.
  EXPECT_EQ(call("proxy_auth_request", {{"email", "user@example.test"}}), "null");
  EXPECT_EQ(call("proxy_auth_verify_and_store",
                 {{"email", "user@example.test"}, {"code", "424242"}, {"password", password}}),
            "\"acct_0001\"");
  EXPECT_EQ(call("proxy_get_account_status", {{"extra", 1}}),
            R"({"has_credentials":true,"account_id":"acct_0001"})");
  EXPECT_EQ(call("proxy_validate_stored", JsonValue::object()), "true");
  // Once the account exists, asking to register the same email again is refused with the service's
  // 409 text.
  EXPECT_EQ(call("proxy_auth_request", {{"email", "user@example.test"}}),
            R"(error: http status 409: {"error":"Account already exists"})");

  EXPECT_EQ(call("proxy_clear_credentials", JsonValue::object()), "null");
  EXPECT_EQ(call("proxy_validate_stored", JsonValue::object()), "false");
  // A login with a wrong password is refused with 401 and stores nothing, so the status still
  // shows no credentials.
  EXPECT_EQ(call("proxy_login_with_validation", {{"accountId", "acct_0001"}, {"password", "x"}}),
            R"(error: http status 401: {"error":"Unauthorized"})");
  EXPECT_EQ(call("proxy_get_account_status", JsonValue::object()),
            R"({"has_credentials":false,"account_id":null})");
  EXPECT_EQ(
      call("proxy_login_with_validation", {{"accountId", "acct_0001"}, {"password", password}}),
      "null");
  EXPECT_EQ(call("proxy_validate_stored", JsonValue::object()), "true");
  // Setting credentials stores them without checking them, so the changed password then fails
  // validation.
  EXPECT_EQ(call("proxy_set_credentials", {{"accountId", "acct_0001"}, {"password", "changed"}}),
            "null");
  EXPECT_EQ(call("proxy_validate_stored", JsonValue::object()), "false");
  EXPECT_EQ(call("proxy_clear_credentials", JsonValue::object()), "null");
  // Clearing twice still answers null, and the keyring ends empty.
  EXPECT_EQ(call("proxy_clear_credentials", JsonValue::object()), "null");
  EXPECT_EQ(item_count(), 0);
}

// Each case has a missing or wrongly typed argument. The error always names the first faulty key
// in the table's order, not the order the args were given. For example, with only password and
// code present, the answer is about email. No request may reach the fake and nothing may be
// stored.
TEST_F(AccountBridgeTest, ArgumentsAreTakenInTableOrder) {
  struct Case {
    const char* command;
    JsonValue args;
    const char* answer;
  };
  const Case cases[] = {
      {"proxy_set_credentials", JsonValue::object(),
       "error: invalid args `accountId` for command `proxy_set_credentials`: command "
       "proxy_set_credentials missing required key accountId"},
      {"proxy_set_credentials",
       {{"accountId", "a"}, {"password", 5}},
       "error: invalid args `password` for command `proxy_set_credentials`: invalid type: "
       "integer `5`, expected a string"},
      {"proxy_login_with_validation",
       {{"password", "p"}},
       "error: invalid args `accountId` for command `proxy_login_with_validation`: command "
       "proxy_login_with_validation missing required key accountId"},
      {"proxy_auth_request",
       {{"email", nullptr}},
       "error: invalid args `email` for command `proxy_auth_request`: invalid type: null, "
       "expected a string"},
      {"proxy_auth_verify_and_store",
       {{"password", "p"}, {"code", "1"}},
       "error: invalid args `email` for command `proxy_auth_verify_and_store`: command "
       "proxy_auth_verify_and_store missing required key email"},
      {"proxy_auth_verify_and_store",
       {{"email", "e"}, {"password", "p"}},
       "error: invalid args `code` for command `proxy_auth_verify_and_store`: command "
       "proxy_auth_verify_and_store missing required key code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(item_count(), 0);
}

// Last, since the collection cannot be unlocked again without a prompt. (CTest gives every
// test a keyring of its own; this order also serves a run of the whole program at once.)
using LockedCollectionTest = SecretServiceStoreTest;

// Stores credentials and then locks the collection, so that every later access is refused rather
// than finding no entry.
TEST_F(LockedCollectionTest, IsNoAccessRatherThanNoEntry) {
  ASSERT_TRUE(store_proxy_credentials(*store, {"acct", "pw"}).ok());
  lock_default_collection();

  auto loaded = load_proxy_credentials(*store);
  ASSERT_FALSE(loaded.ok());
  // Either our own check or the service's refusal, depending on what the library knows.
  EXPECT_TRUE(error_message(loaded.error()).starts_with(kAccessPrefix))
      << error_message(loaded.error());
  // Only the write has one exact message, because creating an item in a locked collection is
  // always refused by the service.
  auto written = store->write(entry, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(error_message(written.error()),
            std::string(kAccessPrefix) + "Cannot create an item in a locked collection");
  auto removed = store->remove(entry);
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(error_message(removed.error()).starts_with(kAccessPrefix))
      << error_message(removed.error());
  // The status command wraps the same access error in its "error: " answer instead of reporting no
  // credentials.
  EXPECT_TRUE(answer_text(proxy_get_account_status(*store))
                  .starts_with(std::string("error: ") + kAccessPrefix));
}

}  // namespace
}  // namespace hearthkin

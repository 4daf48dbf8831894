// Runs on a private bus without a secret service (run_with_keyring.sh --bus-only).
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/platform_credential_store.h"
#include "account/proxy_credentials.h"

namespace hearthkin {
namespace {

const char* const kAccessPrefix = "path error: Couldn't access platform secure storage: ";

// Describing the entry needs no bus and must succeed. The load, store and delete calls must each
// then fail with the access prefix followed by the same bus error.
void expect_no_access(CredentialStore& store, const std::string& message) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  auto read = load_proxy_credentials(store);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(error_message(read.error()), kAccessPrefix + message);
  auto written = store_proxy_credentials(store, {"a", "secret-pw"});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(error_message(written.error()), kAccessPrefix + message);
  auto removed = delete_proxy_credentials(store);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(error_message(removed.error()), kAccessPrefix + message);
}

// First, while no bus connection is cached in this process.
TEST(UnreachableStoreTest, NoBusAtAll) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hearthkin-test/bus", 1);
  // The bus address points at a socket path that does not exist, so connecting fails with the
  // system's no-such-file text. The variable is unset afterwards so that the next test chooses its
  // own bus.
  auto store = platform_credential_store();
  expect_no_access(*store, "Could not connect: No such file or directory");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(UnreachableStoreTest, ABusWithoutASecretService) {
  // The script supplies a bus with no secret service on it, so the bus itself answers that no
  // service provides the secrets name.
  const char* bus = std::getenv("HEARTHKIN_TEST_BUS");
  ASSERT_NE(bus, nullptr) << "run under run_with_keyring.sh --bus-only";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
  auto store = platform_credential_store();
  expect_no_access(*store,
                   "The name org.freedesktop.secrets was not provided by any .service files");
}

}  // namespace
}  // namespace hearthkin

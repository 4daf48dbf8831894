// A keyring that is locked, as a login keyring that does not open with the session stays:
// the store asks the service to unlock it, and the service prompts through the desktop's
// prompter, here gcr's stand-in that answers the prompt or declines it.

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "account/credential_store.h"
#include "account/platform_credential_store.h"
#include "account/proxy_credentials.h"

namespace hearthkin {
namespace {

constexpr const char* kKeyringPassword = "hearthkin-test-keyring";  // run_with_keyring.sh
constexpr const char* kAccessPrefix = "path error: Couldn't access platform secure storage: ";

class KeyringUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = platform_credential_store();
    ASSERT_TRUE(store_proxy_credentials(*store, {"acct", "pw"}).ok());
    // The keyring daemon starts again with its collection locked, prompting through the
    // stand-in, which lives on a thread and bus connection of its own.
    const char* prompter = gcr_mock_prompter_start();
    ASSERT_NE(prompter, nullptr);
    ::setenv("GNOME_KEYRING_TEST_PROMPTER", prompter, 1);
    ASSERT_EQ(std::system("gnome-keyring-daemon --replace --daemonize --components=secrets "
                          ">/dev/null 2>&1 </dev/null"),
              0);
    secret_service_disconnect();
    ASSERT_TRUE(wait_for_locked_collection());
  }
  void TearDown() override { gcr_mock_prompter_stop(); }

  // The new daemon has taken over and its default collection is locked.
  static bool wait_for_locked_collection() {
    for (int i = 0; i < 200; ++i) {
      secret_service_disconnect();
      GError* error = nullptr;
      SecretService* service =
          secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
      bool locked = false;
      if (service != nullptr) {
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
        locked = collection != nullptr && secret_collection_get_locked(collection);
        if (collection != nullptr)
          g_object_unref(collection);
        g_object_unref(service);
      }
      g_clear_error(&error);
      if (locked) {
        secret_service_disconnect();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<CredentialStore> store;
};

TEST_F(KeyringUnlockTest, ALockedKeyringIsOpenedWhenThePersonAnswersThePrompt) {
  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  auto loaded = load_proxy_credentials(*store);
  ASSERT_TRUE(loaded.ok()) << error_message(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->account_id, "acct");
  EXPECT_EQ((*loaded)->password, "pw");
  EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "the prompt was never shown";
  // Open now: no second prompt.
  EXPECT_TRUE(store_proxy_credentials(*store, {"acct", "new"}).ok());
}

TEST_F(KeyringUnlockTest, WritingToALockedKeyringPromptsToo) {
  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  auto stored = store_proxy_credentials(*store, {"other", "pw2"});
  ASSERT_TRUE(stored.ok()) << error_message(stored.error());
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  auto loaded = load_proxy_credentials(*store);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->account_id, "other");
}

TEST_F(KeyringUnlockTest, DecliningThePromptFailsWithTheAccessText) {
  gcr_mock_prompter_expect_password_cancel();
  auto loaded = load_proxy_credentials(*store);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(error_message(loaded.error()).starts_with(kAccessPrefix))
      << error_message(loaded.error());
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());

  gcr_mock_prompter_expect_password_cancel();
  auto removed = delete_proxy_credentials(*store);
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(error_message(removed.error()).starts_with(kAccessPrefix));
}

}  // namespace
}  // namespace hearthkin

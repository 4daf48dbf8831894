#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/memory_credential_store.h"
#include "account/proxy_credentials.h"
#include "app/app_state.h"
#include "commands/chat_command.h"
#include "config/config_defaults.h"
#include "fake_chat_proxy.h"
#include "fake_grok.h"
#include "net/http_client.h"
#include "store/conversation_store.h"
#include "store_test_support.h"

namespace hearthkin::testing {

// A real store in a fresh folder, the fake chat proxy and a fake Grok endpoint, the shared
// client, and credentials in memory; both environment variables start unset.
class ChatTurnFixture : public ::testing::Test {
 public:
  void SetUp() override {
    unsetenv("XAI_API_KEY");
    unsetenv("PERCHLING_PROXY_URL");
    ASSERT_TRUE(proxy_.start());
    auto store = open_store(testing_support::FolderAppHandle(folder_.path() / "data"));
    ASSERT_TRUE(store) << error_message(store.error());
    store_ = std::move(store).value();
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(client).value();

    config_ = default_config();
    config_.openai.base_url = proxy_.base_url();
    config_.openai.chat_model = "gpt-test";
    config_.grok.base_url = grok_.base_url();
    config_.grok.chat_model = "grok-test";
    config_.grok.api_key = "";
  }

  void TearDown() override {
    unsetenv("XAI_API_KEY");
    unsetenv("PERCHLING_PROXY_URL");
  }

  // The state is built from config_ at the first turn, so tests arrange config_ first.
  AppState& state() {
    if (!state_) {
      state_ = std::make_unique<AppState>(config_, store_, client_);
    }
    return *state_;
  }

  Result<ChatReply, std::string> turn(std::string_view text) {
    return send_text_message(state(), *credentials_, text);
  }

  void store_credentials(const std::string& account_id, const std::string& password) {
    auto stored = store_proxy_credentials(*credentials_, {account_id, password});
    ASSERT_TRUE(stored) << error_message(stored.error());
  }

  testing_support::RawDatabase database() { return testing_support::RawDatabase(store_.db_path); }

  // Every message of the session in the order it was written.
  std::vector<std::vector<std::string>> rows() {
    return database().query(
        "SELECT role, content FROM messages WHERE session_id = ?1 ORDER BY rowid",
        {store_.session_id});
  }

  // An earlier message of this session, dated long before any turn of the test.
  void add_history(const std::string& role, const std::string& content, int second) {
    database().insert_message(
        store_.session_id, role, content,
        "2001-02-03T04:05:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z");
  }

  testing_support::TempFolder folder_;
  fakes::FakeChatProxy proxy_;
  FakeGrok grok_;
  ConversationStore store_;
  PerchlingConfig config_;
  std::unique_ptr<MemoryCredentialStore> credentials_ = std::make_unique<MemoryCredentialStore>();
  // Closed before the fakes stop, so that no idle connection keeps them waiting.
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<AppState> state_;
};

// Makes the lock unusable the way a failing holder would.
template <class T>
void poison(PoisonLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace hearthkin::testing

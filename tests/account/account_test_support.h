/*
 * Provides the shared support for the account tests. answer_text renders a command answer as text,
 * and AccountFixture starts a fake chat proxy and an AppState whose configured proxy base is the
 * fake's address. Each test starts and ends with PERCHLING_PROXY_URL unset.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "commands/invoke.h"
#include "config/config_defaults.h"
#include "fake_chat_proxy.h"
#include "net/http_client.h"

namespace hearthkin::testing {

// Success is the JSON dump of the value; failure is "error: " followed by the error text.
inline std::string answer_text(const CommandAnswer& answer) {
  return answer.ok() ? answer.value().dump() : "error: " + answer.error();
}

// The fake service and a state whose chat-proxy address is the fake's, with its base
// ending in slashes that must not matter.
class AccountFixture : public ::testing::Test {
 protected:
  // The proxy variable is cleared so the configured base is used. Local requests bypass any system
  // HTTP proxy, and the trailing "///" on the base tests slash stripping.
  void SetUp() override {
    ::unsetenv("PERCHLING_PROXY_URL");
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ASSERT_TRUE(fake.start());
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok()) << client.error();
    PerchlingConfig cfg = default_config();
    cfg.openai.base_url = fake.base_url() + "///";
    state = std::make_unique<AppState>(cfg, ConversationStore{}, std::move(client).value());
  }
  // Unsetting here keeps one test's setenv from reaching the next test.
  void TearDown() override { ::unsetenv("PERCHLING_PROXY_URL"); }

  // Throwing while the config guard is held leaves the lock poisoned, which the assertion
  // confirms. Later commands that take the lock then fail.
  void poison_config_lock() {
    try {
      auto guard = state->config.lock();
      throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(state->config.poisoned());
  }

  fakes::FakeChatProxy fake;
  std::unique_ptr<AppState> state;
};

}  // namespace hearthkin::testing

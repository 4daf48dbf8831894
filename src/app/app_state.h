#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/perchling_config.h"
#include "core/poison_lock.h"
#include "core/result.h"
#include "store/conversation_store.h"

namespace hearthkin {

class HttpClient;

// The one shared state object every command works on.
struct AppState {
  AppState(PerchlingConfig cfg, ConversationStore conversation_store,
           std::shared_ptr<HttpClient> client)
      : config(std::move(cfg), "cfg lock poisoned"),
        store(std::move(conversation_store), "db lock poisoned"),
        speech_pid(std::nullopt, "tts lock poisoned"),
        http_client(std::move(client)) {}

  PoisonLock<PerchlingConfig> config;
  PoisonLock<ConversationStore> store;
  PoisonLock<std::optional<std::uint32_t>> speech_pid;
  // Shared by every outgoing request at the same time; needs no lock.
  std::shared_ptr<HttpClient> http_client;
};

// A copy of the running configuration, taken under its lock; the lock is released before
// the caller goes on, so no request or file write ever runs while it is held.
Result<PerchlingConfig, std::string> config_snapshot(AppState& state);

}  // namespace hearthkin

/*
 * Runs one chat turn end to end: the user's text is stored, the prompt is built from the system
 * prompt, the optional memory value and the recent history, the provider is chosen and asked, and
 * the trimmed answer is stored. The conversation store is locked in two separate blocks so the
 * HTTP request runs with no lock held. Provider settings decide the address, model and
 * authorization: Grok takes a key, the proxy takes stored credentials.
 */
#include "chat/send_text_message.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "account/proxy_address.h"
#include "account/proxy_credentials.h"
#include "chat/chat_completion.h"
#include "chat/system_prompt.h"
#include "config/config_defaults.h"
#include "core/unicode_text.h"
#include "store/conversation_store.h"

namespace hearthkin {

namespace {

constexpr std::string_view kEmptyMessage = "empty message";
constexpr std::string_view kMemoryKey = "user_profile";
constexpr std::string_view kMemoryHeading = "Memory (structured JSON):";
constexpr float kTemperature = 0.7f;

struct ProviderSettings {
  std::string_view name;
  std::string base;
  std::string model;
  std::string key;
  std::optional<ProxyCredentials> credentials;
};

// The variable's value exactly as set, or empty when it is unset or not valid UTF-8.
std::string xai_api_key_from_environment() {
  // Used only when the configured Grok key is blank; a value that is not UTF-8 counts as unset.
  const char* value = std::getenv("XAI_API_KEY");
  if (value == nullptr || !is_valid_utf8(value)) {
    return {};
  }
  return value;
}

Result<ProviderSettings, std::string> provider_settings(const PerchlingConfig& config,
                                                        CredentialStore& credential_store) {
  if (config.provider == Provider::Grok) {
    ProviderSettings grok{"grok", config.grok.base_url, config.grok.chat_model, {}, std::nullopt};
    grok.key = is_blank(config.grok.api_key) ? xai_api_key_from_environment() : config.grok.api_key;
    return grok;
  }
  // The proxy path never carries a key, so its request is authorised only by usable stored
  // credentials; a credential store failure ends the turn.
  return load_proxy_credentials(credential_store)
      .transform_error(error_message)
      .transform([&](std::optional<ProxyCredentials> credentials) {
        return ProviderSettings{"open_ai",
                                proxy_base_url(config),
                                config.openai.chat_model,
                                {},
                                std::move(credentials)};
      });
}

}  // namespace

Result<ChatReply, std::string> chat_turn(const PerchlingConfig& config,
                                         PoisonLock<ConversationStore>& conversation,
                                         HttpClient& client, CredentialStore& credentials,
                                         std::string_view text) {
  // A blank text fails before anything is locked or stored.
  if (is_blank(text)) {
    return fail(std::string(kEmptyMessage));
  }

  ChatCompletionsRequest request;
  request.messages.push_back({"system", build_system_prompt(config)});

  std::optional<std::string> memory;
  std::vector<StoredMessage> history;
  {
    auto store = conversation.lock();
    if (!store) {
      return fail(std::move(store).error());
    }
    // The user's text is stored before the request, so it stays stored even when the provider call
    // later fails, and the history read below can include it.
    auto stored = append_message(**store, "user", text);
    if (!stored) {
      return fail(error_message(stored.error()));
    }
    if (config.memory.enabled) {
      // A memory value that cannot be read only leaves the prompt without it.
      auto value = memory_value(**store, kMemoryKey);
      if (value) {
        memory = std::move(value).value();
      }
    }
    // Read after the append and under the same lock, so no other writer's message can come between
    // the two.
    auto recent = recent_messages(**store, config.memory.max_recent_turns);
    if (!recent) {
      return fail(error_message(recent.error()));
    }
    history = std::move(recent).value();
  }

  if (memory) {
    request.messages.push_back({"system", std::string(kMemoryHeading) + "\n" + *memory});
  }
  for (StoredMessage& message : history) {
    request.messages.push_back({std::move(message.role), std::move(message.content)});
  }

  auto provider = provider_settings(config, credentials);
  if (!provider) {
    return fail(std::move(provider).error());
  }
  request.model = provider->model;
  request.temperature = kTemperature;

  auto reply =
      post_chat_completion(client, provider->base, provider->key, provider->credentials, request);
  if (!reply) {
    // The error names the provider and base address, as in "... (provider=grok, base_url=<base>)",
    // to tell which endpoint failed.
    return fail(error_message(reply.error()) + " (provider=" + std::string(provider->name) +
                ", base_url=" + provider->base + ")");
  }
  // The answer is trimmed before storing, so the stored and returned text match.
  std::string assistant_text(trim_unicode(*reply));

  {
    auto store = conversation.lock();
    if (!store) {
      return fail(std::move(store).error());
    }
    auto stored = append_message(**store, "assistant", assistant_text);
    if (!stored) {
      return fail(error_message(stored.error()));
    }
  }
  return ChatReply{std::move(assistant_text)};
}

}  // namespace hearthkin

// libFuzzer target: the readers of the services' replies (chat completion, account verify
// and validate, the VOICEVOX audio query with its tuning and re-writing) must never crash
// or hang, and a tuned query must be written as JSON that reads back as the same query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "account/proxy_replies.h"
#include "chat/chat_response.h"
#include "speech/query_tuning.h"
#include "speech/voicevox_engine.h"

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("service replies: %s\n", what);
  std::abort();
}

void check_query(std::string_view body) {
  auto query = hearthkin::parse_audio_query(body);
  if (!query) {
    return;
  }
  for (std::optional<std::string_view> emotion :
       {std::optional<std::string_view>(), std::optional<std::string_view>("happy"),
        std::optional<std::string_view>("SAD"), std::optional<std::string_view>("surprised"),
        std::optional<std::string_view>("angry")}) {
    hearthkin::AudioQuery tuned = *query;
    hearthkin::apply_emotion_to_query(tuned, emotion);
    std::string written = tuned.dump();
    auto again = hearthkin::parse_audio_query(written);
    if (!again || *again != tuned) {
      broken("a tuned query does not read back as itself");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)hearthkin::parse_chat_response(body);
  (void)hearthkin::parse_verify_response(body);
  (void)hearthkin::parse_validate_response(body);
  check_query(body);
  return 0;
}

// libFuzzer target: the transcription request's reader, the strict Base64 decoder and the
// mime table must never crash or hang; decoded bytes encode back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "transcribe/audio_mime.h"
#include "transcribe/transcribe_request.h"

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("transcription request: %s\n", what);
  std::abort();
}

void check_base64(std::string_view text) {
  auto bytes = hearthkin::base64_decode(text);
  if (bytes && hearthkin::base64_encode(*bytes) != text) {
    broken("decoded Base64 does not encode back to its text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_base64(text);
  (void)hearthkin::audio_extension_for_mime(text);

  auto value = hearthkin::JsonValue::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return 0;
  }
  auto request = hearthkin::parse_transcribe_request(value);
  if (request) {
    check_base64(request->audio_base64);
    (void)hearthkin::mime_essence(request->mime_type);
    (void)hearthkin::audio_extension_for_mime(request->mime_type);
  }
  return 0;
}

/*
 * Finds a file extension for an audio MIME type by cutting off its parameters, trimming, and
 * looking the result up in a fixed table. Both the audio/mp4 and audio/x-m4a types map to m4a.
 */
#include "transcribe/audio_mime.h"

#include <array>
#include <utility>

#include "core/unicode_text.h"

namespace hearthkin {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kExtensions{{
    {"audio/ogg", "ogg"},
    {"audio/wav", "wav"},
    {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/webm", "webm"},
    {"audio/mpeg", "mp3"},
}};

}  // namespace

std::string_view mime_essence(std::string_view mime_type) {
  // Without a ";", find gives npos and substr keeps the whole text. " audio/ogg ; codecs=opus"
  // gives "audio/ogg".
  return trim_unicode(mime_type.substr(0, mime_type.find(';')));
}

AppResult<std::string> audio_extension_for_mime(std::string_view mime_type) {
  std::string_view essence = mime_essence(mime_type);
  // The scan returns the first exact match in table order.
  for (const auto& [key, extension] : kExtensions) {
    if (key == essence) {
      return std::string(extension);
    }
  }
  return fail(AppError::unsupported_mime(std::string(essence)));
}

}  // namespace hearthkin

#pragma once

#include <string>

#include "core/result.h"
#include "json/json_error.h"
#include "json/json_value.h"

namespace hearthkin {

// The argument `req` of transcribe_audio: the recording in Base64 and its mime type
// (parameters after ";" allowed).
struct TranscribeRequest {
  std::string audio_base64;
  std::string mime_type;
};

// Reads the record from an object (both members required, others ignored) or from an
// array of the two strings in that order, with the reader's messages.
Result<TranscribeRequest, JsonError> parse_transcribe_request(const JsonValue& value);

}  // namespace hearthkin

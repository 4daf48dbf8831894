/*
 * Parses the `req` argument into a TranscribeRequest with a record reader that requires both
 * string members.
 */
#include "transcribe/transcribe_request.h"

#include "json/record_reader.h"

namespace hearthkin {

Result<TranscribeRequest, JsonError> parse_transcribe_request(const JsonValue& value) {
  // The reader is static, so it is built on the first call and shared by every later one.
  static const JsonReader<TranscribeRequest> reader = record_reader<TranscribeRequest>(
      "TranscribeRequest", {
                               required_member("audio_base64", &TranscribeRequest::audio_base64),
                               required_member("mime_type", &TranscribeRequest::mime_type),
                           });
  return read_json_value(value, reader);
}

}  // namespace hearthkin

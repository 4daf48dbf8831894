/*
 * Uploads a Base64 recording to the chat proxy's transcription endpoint. The request is a
 * multipart form holding the model, the decoded audio file and a request for a text reply. Its
 * answer is the reply body, converted lossily to UTF-8 and trimmed. Input checks come before the
 * credential check: bad Base64 and an unknown mime type fail first, and missing credentials fail
 * last.
 */
#include "transcribe/upload_transcription.h"

#include <utility>

#include "account/proxy_address.h"
#include "account/proxy_call.h"
#include "core/base64.h"
#include "core/unicode_text.h"
#include "net/http_client.h"
#include "transcribe/audio_mime.h"

namespace hearthkin {

namespace {

// Appended to the proxy base with proxy_endpoint_url, which strips the base's trailing slashes.
constexpr const char* kTranscriptionPath = "/v1/audio/transcriptions";
constexpr const char* kInvalidBase64 = "invalid base64";
constexpr const char* kMissingCredentials = "missing proxy credentials";

}  // namespace

AppResult<std::string> upload_transcription(const HttpClient& client, const std::string& base,
                                            const std::optional<ProxyCredentials>& credentials,
                                            const std::string& model,
                                            const TranscribeRequest& req) {
  auto audio = base64_decode(req.audio_base64);
  if (!audio) {
    // Undecodable Base64 is reported as an unsupported-mime error carrying the text "invalid
    // base64".
    return fail(AppError::unsupported_mime(kInvalidBase64));
  }
  // The mime type picks the file name's extension; a type with no known extension fails here with
  // that function's error.
  auto extension = audio_extension_for_mime(req.mime_type);
  if (!extension) {
    return fail(std::move(extension).error());
  }

  HttpRequest request;
  request.url = proxy_endpoint_url(base, kTranscriptionPath);
  MultipartForm form;
  form.parts.push_back(FormPart{"model", model, std::nullopt, std::nullopt});
  // The file part holds a byte copy of the decoded audio, is named "audio.<extension>", and is
  // typed by mime_essence of the request's mime type.
  form.parts.push_back(FormPart{"file", std::string(audio->begin(), audio->end()),
                                "audio." + *extension, std::string(mime_essence(req.mime_type))});
  form.parts.push_back(FormPart{"response_format", "text", std::nullopt, std::nullopt});
  // Releases the decoded buffer once its bytes have been copied into the form.
  audio.reset();
  request.body = std::move(form);

  // This check runs after the form is built, but before any network call.
  if (!credentials) {
    return fail(AppError::http_status(401, kMissingCredentials));
  }
  request.authorization = BasicAuth{credentials->account_id, credentials->password};

  // A failed post or reply_body error passes through unchanged; only a success body is converted
  // and trimmed.
  return post_to_proxy(client, request).and_then(reply_body).transform([](const std::string& body) {
    return std::string(trim_unicode(lossy_utf8(body)));
  });
}

}  // namespace hearthkin

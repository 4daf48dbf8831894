#include "transcribe/transcribe_audio.h"

#include <optional>
#include <utility>

#include "account/proxy_address.h"
#include "account/proxy_credentials.h"
#include "transcribe/upload_transcription.h"

namespace hearthkin {

Result<std::string, std::string> transcribe_recording(const PerchlingConfig& cfg,
                                                      HttpClient& client, CredentialStore& store,
                                                      const TranscribeRequest& req) {
  const std::string base = proxy_base_url(cfg);
  auto credentials = load_proxy_credentials(store);
  if (!credentials) {
    return fail(error_message(credentials.error()));
  }
  auto text = upload_transcription(client, base, *credentials, cfg.openai.transcription_model, req);
  if (!text) {
    return fail(error_message(text.error()));
  }
  return std::move(text).value();
}

}  // namespace hearthkin

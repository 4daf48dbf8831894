/*
 * Loads the proxy credentials, which may be absent, and uploads the recording to the proxy with
 * the configured transcription model. Every failure is turned into text by error_message.
 */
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
  return load_proxy_credentials(store)
      .and_then([&](const std::optional<ProxyCredentials>& credentials) {
        // Absent credentials are passed on as an empty optional rather than treated as a failure
        // here.
        return upload_transcription(client, base, credentials, cfg.openai.transcription_model, req);
      })
      .transform_error(error_message);
}

}  // namespace hearthkin

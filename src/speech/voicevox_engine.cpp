#include "speech/voicevox_engine.h"

#include <cstddef>
#include <string_view>

#include "json/json_tree.h"
#include "net/http_client.h"

namespace hearthkin {

namespace {

constexpr const char* kQueryFailed = "voicevox audio_query failed: ";
constexpr const char* kSynthesisFailed = "voicevox synthesis failed: ";

// A WAV of about twelve minutes at the engine's 48 kHz: longer than any reply it speaks.
constexpr std::size_t kMaxSynthesisBytes = 64u << 20;
// The engine's error text is shown whole; an engine that sends more than this is cut.
constexpr std::size_t kMaxEngineErrorBytes = 64u << 10;

// Deeper replies are refused like undecodable ones, with the reader's depth limit, so
// that writing the query back can never exhaust the stack.
bool nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The engine's reply, or the answer text for a reply that is no success.
Result<HttpResponse, std::string> send(const HttpClient& client, HttpRequest request,
                                       const char* failure_prefix) {
  return client.post(request)
      .transform_error([](const HttpError& error) { return error.text(); })
      .and_then([failure_prefix](HttpResponse reply) -> Result<HttpResponse, std::string> {
        if (!reply.success()) {
          return fail(failure_prefix + status_with_reason(reply.status) + " " +
                      error_body_text(reply));
        }
        return reply;
      });
}

Result<std::string, std::string> body_text(HttpResponse&& reply) {
  return received_body(std::move(reply)).transform_error([](const HttpError& error) {
    return error.text();
  });
}

}  // namespace

Result<AudioQuery, std::string> parse_audio_query(std::string_view body) {
  if (nesting_exceeds(body, kJsonMaxDepth)) {
    return fail(HttpError::decode().text());
  }
  AudioQuery query = AudioQuery::parse(body, nullptr, false);
  if (query.is_discarded()) {
    return fail(HttpError::decode().text());
  }
  return query;
}

std::string voicevox_base(const std::string& base_url) {
  std::size_t end = base_url.find_last_not_of('/');
  return end == std::string::npos ? std::string() : base_url.substr(0, end + 1);
}

Result<AudioQuery, std::string> request_audio_query(const HttpClient& client,
                                                    const std::string& base,
                                                    const std::string& text,
                                                    const std::string& speaker) {
  HttpRequest request;
  request.url = base + "/audio_query";
  request.query = {{"text", text}, {"speaker", speaker}};
  request.headers = {{"content-length", "0"}};
  request.max_error_body = kMaxEngineErrorBytes;
  return send(client, std::move(request), kQueryFailed)
      .and_then(body_text)
      .and_then(parse_audio_query);
}

Result<std::string, std::string> request_synthesis(const HttpClient& client,
                                                   const std::string& base,
                                                   const std::string& speaker,
                                                   const AudioQuery& query) {
  HttpRequest request;
  request.url = base + "/synthesis";
  request.query = {{"speaker", speaker}};
  request.headers = {{"content-type", "application/json"}};
  request.body = query.dump();
  request.max_body = kMaxSynthesisBytes;
  request.max_error_body = kMaxEngineErrorBytes;
  return send(client, std::move(request), kSynthesisFailed).and_then(body_text);
}

}  // namespace hearthkin

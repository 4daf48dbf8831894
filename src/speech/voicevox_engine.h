#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "speech/query_tuning.h"

namespace hearthkin {

class HttpClient;

// The engine's base address with every trailing "/" removed.
std::string voicevox_base(const std::string& base_url);

// The engine's audio query reply: any JSON value no deeper than the reader's limit, else
// "error decoding response body".
Result<AudioQuery, std::string> parse_audio_query(std::string_view body);

// POST base/audio_query?text=..&speaker=.. with an empty body; the parsed reply.
// Failures are the answer texts of generate_tts_audio.
Result<AudioQuery, std::string> request_audio_query(const HttpClient& client,
                                                    const std::string& base,
                                                    const std::string& text,
                                                    const std::string& speaker);

// POST base/synthesis?speaker=.. with the query as compact JSON; the audio bytes.
Result<std::string, std::string> request_synthesis(const HttpClient& client,
                                                   const std::string& base,
                                                   const std::string& speaker,
                                                   const AudioQuery& query);

}  // namespace hearthkin

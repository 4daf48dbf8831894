#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace hearthkin {

class AppHandle;

using WaveBytes = std::vector<std::uint8_t>;

// Renders the text into WAVE bytes through the speech tool, in a temporary file of the
// cache folder, on the blocking pool.
Result<WaveBytes, std::string> speech_tool_audio(const AppHandle& app, const std::string& text,
                                                 const std::string& voice, std::uint32_t rate);

// Blocking: synthesises into `wave_path`, reads the file and deletes it.
Result<WaveBytes, std::string> render_speech_file(const std::string& text, const std::string& voice,
                                                  std::uint32_t rate,
                                                  const std::filesystem::path& wave_path);

// Blocking: `say` into the AIFF of the same stem, then `afconvert` into `wave_path`.
Result<void, std::string> synthesize_with_say(const std::string& text, const std::string& voice,
                                              std::uint32_t rate,
                                              const std::filesystem::path& wave_path);

}  // namespace hearthkin

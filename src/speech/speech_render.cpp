#include "speech/speech_render.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/app_handle.h"
#include "core/private_folder.h"
#include "core/uuid.h"
#include "speech/blocking_task.h"
#include "speech/child_process.h"
#include "speech/speech_tool_names.h"

namespace hearthkin {

namespace {

constexpr const char* kSayFailed = "say command failed";
constexpr const char* kConvertFailed = "afconvert command failed";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<WaveBytes, std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return fail(std::string(std::strerror(errno)));
  }
  WaveBytes bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk) {
      if (std::ferror(file.get())) {
        return fail(std::string(std::strerror(errno)));
      }
      return bytes;
    }
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

Result<void, std::string> synthesize_with_say(const std::string& text, const std::string& voice,
                                              std::uint32_t rate,
                                              const std::filesystem::path& wave_path) {
  std::filesystem::path aiff_path = wave_path;
  aiff_path.replace_extension("aiff");

  auto said = run_program(kSayTool, {"-v", voice, "-r", std::to_string(rate), "-o",
                                     aiff_path.string(), kEndOfOptions, text});
  if (!said) {
    return fail(std::move(said).error());
  }
  if (!*said) {
    return fail(std::string(kSayFailed));
  }

  auto started = start_program(
      kConvertTool, {"-f", "WAVE", "-d", "LEI16", aiff_path.string(), wave_path.string()});
  if (!started) {
    return fail(std::move(started).error());
  }
  auto converted = wait_for_child(*started);
  remove_quietly(aiff_path);
  if (!converted) {
    return fail(std::move(converted).error());
  }
  if (!*converted) {
    return fail(std::string(kConvertFailed));
  }
  return {};
}

Result<WaveBytes, std::string> render_speech_file(const std::string& text, const std::string& voice,
                                                  std::uint32_t rate,
                                                  const std::filesystem::path& wave_path) {
  auto made = synthesize_with_say(text, voice, rate, wave_path);
  if (!made) {
    return fail(std::move(made).error());
  }
  auto bytes = read_whole_file(wave_path);
  if (!bytes) {
    return bytes;
  }
  remove_quietly(wave_path);
  return bytes;
}

Result<WaveBytes, std::string> speech_tool_audio(const AppHandle& app, const std::string& text,
                                                 const std::string& voice, std::uint32_t rate) {
  auto folder = app.app_cache_dir();
  if (!folder) {
    return fail(folder.error().message());
  }
  auto created = create_private_folders(*folder);
  if (!created) {
    return fail(created.error().message());
  }
  auto id = new_uuid_v4();
  if (!id) {
    return fail(id.error().message());
  }
  std::filesystem::path wave_path = *folder / ("tts-" + *id + ".wav");

  auto rendered = run_blocking<Result<WaveBytes, std::string>>(
      [text, voice, rate, wave_path] { return render_speech_file(text, voice, rate, wave_path); });
  if (!rendered) {
    return fail(std::move(rendered).error());
  }
  return std::move(rendered).value();
}

}  // namespace hearthkin

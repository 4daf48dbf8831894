/*
 * Turns text into WAVE bytes by running `say` into a temporary AIFF and `afconvert` into a fresh
 * `.wav` in the cache folder. It then reads that file and deletes it. Each step is chained through
 * Result, so the first failure ends the chain with its text. speech_tool_audio picks the path and
 * runs the blocking work through run_blocking. render_speech_file and synthesize_with_say do the
 * tool runs and file handling.
 */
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

// Reads in 64 KiB chunks until a short read. ferror tells a read error apart from end of file. A
// 100000-byte file takes 65536 and then 34464 bytes, and an empty file gives an empty vector.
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

// A tool that ran but did not exit cleanly fails with its own text.
auto exited_cleanly(const char* failure) {
  // Returns a callable for and_then that turns the tool's clean-exit flag into success or the
  // given failure text.
  return [failure](bool clean) -> Result<void, std::string> {
    if (!clean) {
      return fail(std::string(failure));
    }
    return {};
  };
}

// A fresh file name in the cache folder, which is made private first.
AppResult<std::filesystem::path> new_wave_path(const AppHandle& app) {
  // The cache folder is made private before the file name is joined to it. The UUID gives each
  // call its own `tts-<id>.wav`.
  return app.app_cache_dir().and_then([](const std::filesystem::path& folder) {
    return create_private_folders(folder)
        .and_then(new_uuid_v4)
        .transform([&](const std::string& id) { return folder / ("tts-" + id + ".wav"); });
  });
}

}  // namespace

Result<void, std::string> synthesize_with_say(const std::string& text, const std::string& voice,
                                              std::uint32_t rate,
                                              const std::filesystem::path& wave_path) {
  // The AIFF shares the stem: `tts-<id>.wav` gives `tts-<id>.aiff`.
  std::filesystem::path aiff_path = wave_path;
  aiff_path.replace_extension("aiff");

  // `say` runs to completion here. The end-of-options marker sits directly before the text so that
  // only the text follows it.
  return run_program(kSayTool, {"-v", voice, "-r", std::to_string(rate), "-o", aiff_path.string(),
                                kEndOfOptions, text})
      .and_then(exited_cleanly(kSayFailed))
      .and_then([&] {
        // Converts to WAVE with 16-bit little-endian integer samples. The tool is started here and
        // awaited in the next step.
        return start_program(kConvertTool,
                             {"-f", "WAVE", "-d", "LEI16", aiff_path.string(), wave_path.string()});
      })
      .and_then([&](ProcessId convert) {
        auto converted = wait_for_child(convert);
        // The AIFF is removed once the wait ends, whether it succeeded or not, and before the exit
        // status is checked.
        remove_quietly(aiff_path);
        return converted;
      })
      .and_then(exited_cleanly(kConvertFailed));
}

Result<WaveBytes, std::string> render_speech_file(const std::string& text, const std::string& voice,
                                                  std::uint32_t rate,
                                                  const std::filesystem::path& wave_path) {
  return synthesize_with_say(text, voice, rate, wave_path)
      .and_then([&] { return read_whole_file(wave_path); })
      .transform([&](WaveBytes bytes) {
        // The WAVE file is deleted only after a successful read.
        remove_quietly(wave_path);
        return bytes;
      });
}

Result<WaveBytes, std::string> speech_tool_audio(const AppHandle& app, const std::string& text,
                                                 const std::string& voice, std::uint32_t rate) {
  // Turns the AppError into its message so that every step of the chain fails with a string.
  return new_wave_path(app)
      .transform_error([](const AppError& error) { return error.message(); })
      .and_then([&](const std::filesystem::path& wave_path) {
        // Captures by value, so the task holds its own copies of the text, voice and path.
        return run_blocking<Result<WaveBytes, std::string>>([text, voice, rate, wave_path] {
          return render_speech_file(text, voice, rate, wave_path);
        });
      })
      // Once the task ran, its own result is the answer.
      .and_then([](Result<WaveBytes, std::string> rendered) { return rendered; });
}

}  // namespace hearthkin

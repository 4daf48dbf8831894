/*
 * Finds, loads and saves config.json in the application's data folder. load_config reads the file,
 * refuses text that is not UTF-8, parses it, repairs it and writes it back; a file that cannot be
 * opened or read is replaced by the defaults. Every write goes through serialize_config_pretty
 * before replace_file, so a record holding text that is not UTF-8 fails before the file is
 * touched.
 */
#include "config/config_file.h"

#include <string>

#include "build_settings.h"
#include "config/atomic_file.h"
#include "config/config_defaults.h"
#include "config/config_json.h"
#include "core/unicode_text.h"

namespace hearthkin {

namespace {

constexpr const char* kFileName = "config.json";
constexpr const char* kNotUtf8 = "config.json is not valid UTF-8 text; it was left unchanged";

AppResult<void> write_config_file(const std::filesystem::path& path, const PerchlingConfig& cfg) {
  // The text is built first, so a serializing error returns before any temporary file is made.
  return serialize_config_pretty(cfg).and_then(
      [&](const std::string& text) { return replace_file(path, text); });
}

// Writes the configuration back and answers it.
AppResult<PerchlingConfig> keep_config(const std::filesystem::path& path, PerchlingConfig cfg) {
  // The record is moved out only once the write succeeded; a write error passes through in its
  // place.
  return write_config_file(path, cfg).transform([&] { return std::move(cfg); });
}

}  // namespace

AppResult<std::filesystem::path> config_path(const AppHandle& app) {
  return app.app_data_dir().transform(
      [](const std::filesystem::path& folder) { return folder / kFileName; });
}

void normalize_loaded_config(PerchlingConfig& cfg) {
  const std::string& base_url = cfg.openai.base_url;
  if (is_blank(base_url) || base_url.find("localhost:8787") != std::string::npos ||
      base_url.find("127.0.0.1:8787") != std::string::npos) {
    cfg.openai.base_url = std::string(kDefaultChatProxyUrl);
  }
  // The field is unsigned, so 0 through 4 become 120, and 5 or more is kept.
  if (cfg.proactive.interval_minutes <= 4) {
    cfg.proactive.interval_minutes = 120;
  }
  // A value of 0 or 101 becomes 100; 1 through 100 is kept.
  if (cfg.proactive.daily_max == 0 || cfg.proactive.daily_max > 100) {
    cfg.proactive.daily_max = 100;
  }
}

AppResult<PerchlingConfig> load_config(const AppHandle& app) {
  auto path = config_path(app);
  if (!path)
    return fail(std::move(path).error());

  auto bytes = read_whole_file(*path);
  if (!bytes) {
    // The folders are created and the defaults are written and returned; if that write fails, the
    // whole load fails.
    return create_folders(path->parent_path()).and_then([&] {
      return keep_config(*path, default_config());
    });
  }
  // Reading such a file as "unreadable" would write the defaults over the user's settings.
  if (!is_valid_utf8(*bytes))
    return fail(AppError::json(kNotUtf8));

  // Nothing has been written yet, so a parse error leaves the file exactly as it was.
  return parse_config_text(*bytes)
      .transform_error([](const JsonError& error) { return AppError::json(error.text()); })
      .and_then([&](PerchlingConfig cfg) {
        normalize_loaded_config(cfg);
        return keep_config(*path, std::move(cfg));
      });
}

AppResult<void> save_config_file(const AppHandle& app, const PerchlingConfig& cfg) {
  auto path = config_path(app);
  if (!path)
    return fail(std::move(path).error());
  return create_folders(path->parent_path()).and_then([&] {
    return write_config_file(*path, cfg);
  });
}

}  // namespace hearthkin

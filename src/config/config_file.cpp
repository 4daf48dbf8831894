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
  auto text = serialize_config_pretty(cfg);
  if (!text)
    return fail(std::move(text).error());
  return replace_file(path, *text);
}

}  // namespace

AppResult<std::filesystem::path> config_path(const AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder)
    return fail(std::move(folder).error());
  return *folder / kFileName;
}

void normalize_loaded_config(PerchlingConfig& cfg) {
  const std::string& base_url = cfg.openai.base_url;
  if (is_blank(base_url) || base_url.find("localhost:8787") != std::string::npos ||
      base_url.find("127.0.0.1:8787") != std::string::npos) {
    cfg.openai.base_url = std::string(kDefaultChatProxyUrl);
  }
  if (cfg.proactive.interval_minutes <= 4) {
    cfg.proactive.interval_minutes = 120;
  }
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
    auto folder = create_folders(path->parent_path());
    if (!folder)
      return fail(std::move(folder).error());
    PerchlingConfig defaults = default_config();
    auto written = write_config_file(*path, defaults);
    if (!written)
      return fail(std::move(written).error());
    return defaults;
  }
  // Reading such a file as "unreadable" would write the defaults over the user's settings.
  if (!is_valid_utf8(*bytes))
    return fail(AppError::json(kNotUtf8));

  auto parsed = parse_config_text(*bytes);
  if (!parsed)
    return fail(AppError::json(parsed.error().text()));
  PerchlingConfig cfg = std::move(parsed).value();
  normalize_loaded_config(cfg);
  auto written = write_config_file(*path, cfg);
  if (!written)
    return fail(std::move(written).error());
  return cfg;
}

AppResult<void> save_config_file(const AppHandle& app, const PerchlingConfig& cfg) {
  auto path = config_path(app);
  if (!path)
    return fail(std::move(path).error());
  auto folder = create_folders(path->parent_path());
  if (!folder)
    return fail(std::move(folder).error());
  return write_config_file(*path, cfg);
}

}  // namespace hearthkin

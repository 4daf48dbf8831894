/*
 * Decides from the DRI folder whether the web process should get extra environment variables, then
 * sets only those the user has not already set. has_render_node feeds web_process_settings, and
 * choose_web_process_environment applies the span that comes back.
 */
#include "shell/web_process_environment.h"

#include <cstdlib>
#include <system_error>

namespace hearthkin {

namespace {

constexpr EnvironmentSetting kSoftwareGlSettings[] = {
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
    {"MALLOC_ARENA_MAX", "2"},
};

}  // namespace

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  // A missing or unreadable folder leaves the error set and ends the loop, so it counts as having
  // no render node.
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

std::span<const EnvironmentSetting> web_process_settings(bool render_node) {
  if (render_node) {
    return {};
  }
  return kSoftwareGlSettings;
}

void choose_web_process_environment(const std::filesystem::path& dri_folder) {
  for (const EnvironmentSetting& setting : web_process_settings(has_render_node(dri_folder))) {
    ::setenv(setting.name, setting.value, 0);
  }
}

}  // namespace hearthkin

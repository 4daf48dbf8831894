/*
 * Turns on CPU painting for the web process when the DRI folder holds no render node. The variable
 * is set in this process's environment, which the web process inherits.
 */
#include "shell/web_renderer.h"

#include <cstdlib>
#include <system_error>

namespace hearthkin {

namespace {

constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

}  // namespace

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

bool prefer_cpu_painting(bool render_node, std::string_view user_choice) {
  return !render_node && user_choice.empty();
}

void choose_web_renderer(const std::filesystem::path& dri_folder) {
  const char* user_choice = std::getenv(kCpuPaintingVariable);
  // A null getenv result becomes empty. A variable set to an empty string also counts as unset
  // here, but setenv with overwrite 0 still leaves it as it is.
  if (prefer_cpu_painting(has_render_node(dri_folder), user_choice ? user_choice : "")) {
    ::setenv(kCpuPaintingVariable, "1", 0);
  }
}

}  // namespace hearthkin

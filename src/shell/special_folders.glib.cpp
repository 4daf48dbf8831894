#include "shell/special_folders.h"

#include <glib.h>

namespace hearthkin {

std::optional<std::filesystem::path> user_folder(std::string_view variable) {
  // GLib reads $HOME first and the XDG user-dirs file for the other two.
  const char* folder = nullptr;
  if (variable == "HOME") {
    folder = g_get_home_dir();
  } else if (variable == "DOWNLOAD") {
    folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  } else if (variable == "DESKTOP") {
    folder = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  }
  if (folder == nullptr || folder[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(folder);
}

}  // namespace hearthkin

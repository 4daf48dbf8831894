#pragma once

#include <span>
#include <string_view>

namespace hearthkin {

// Files compiled into the program by the build (generated source).
extern const std::span<const unsigned char> window_icon_png;
extern const std::span<const unsigned char> shell_interface_js;
extern const std::span<const unsigned char> drag_region_js;
extern const std::span<const unsigned char> link_handler_js;
extern const std::span<const unsigned char> dialogs_js;

inline std::string_view blob_text(std::span<const unsigned char> blob) {
  return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

}  // namespace hearthkin

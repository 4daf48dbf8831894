#pragma once

#include <filesystem>
#include <string_view>

namespace hearthkin {

// True when the folder holds a GPU render node (renderD*).
bool has_render_node(const std::filesystem::path& dri_folder);

// Whether the web process should paint the page's text and controls on the CPU. Without a
// render node WebGL runs on software GL, and painting through it as well only emulates a GPU:
// it keeps about 23 MiB more of the web process's memory for the same pixels. A choice the
// user made either way (`user_choice`, empty when unset) stands.
bool prefer_cpu_painting(bool render_node, std::string_view user_choice);

// Applies that choice to this process's environment, which the web process inherits. Call it
// before any thread starts.
void choose_web_renderer(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace hearthkin

#pragma once

#include <filesystem>
#include <span>

namespace hearthkin {

// One variable of the environment that WebKit's processes inherit.
struct EnvironmentSetting {
  const char* name;
  const char* value;
};

// True when the folder holds a GPU render node (renderD*).
bool has_render_node(const std::filesystem::path& dri_folder);

// What the web process is given on this machine. Without a render node WebGL runs on software
// GL: painting the page's text and controls through it as well only emulates a GPU (about
// 23 MiB more of the web process's memory for the same pixels), and each of the software
// rasteriser's threads keeps a malloc arena of its own (about 15 MiB more, with no frame time
// gained by it). With a GPU nothing is changed.
std::span<const EnvironmentSetting> web_process_settings(bool render_node);

// Applies those settings to this process's environment, which the web process inherits; a
// variable the user set either way stands. Call it before any thread starts.
void choose_web_process_environment(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace hearthkin

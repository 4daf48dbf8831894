/*
 * Tests when the page is painted on the CPU and what counts as a render node in a DRI folder.
 * prefer_cpu_painting takes whether a GPU was found and the user's own setting, and says yes only
 * with no GPU and an empty setting.
 */
#include "shell/web_renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace hearthkin {
namespace {

TEST(WebRenderer, ThePageIsPaintedOnTheCpuOnlyWithoutAGpuAndWithoutTheUsersOwnChoice) {
  EXPECT_TRUE(prefer_cpu_painting(false, ""));
  EXPECT_FALSE(prefer_cpu_painting(true, ""));
  // Any user value, "0" or "1", leaves the choice to the user.
  EXPECT_FALSE(prefer_cpu_painting(false, "0"));
  EXPECT_FALSE(prefer_cpu_painting(false, "1"));
}

TEST(WebRenderer, ARenderNodeIsARenderDEntryOfTheFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "hk-dri-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  EXPECT_FALSE(has_render_node(dir / "missing"));
  EXPECT_FALSE(has_render_node(dir));
  std::ofstream(dir / "card0").put('x');
  EXPECT_FALSE(has_render_node(dir));
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_TRUE(has_render_node(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hearthkin

/*
 * Tests choose_web_process_environment. It looks for a render node in a DRI folder and, when it
 * finds none, sets WEBKIT_SKIA_ENABLE_CPU_RENDERING to 1 and MALLOC_ARENA_MAX to 2 unless they are
 * already set. The fixture uses an empty temp folder as the DRI folder and unsets both variables
 * after each test, since the environment is shared by the whole process.
 */
#include "shell/web_process_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace hearthkin {
namespace {

namespace fs = std::filesystem;

class WebProcessEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hk-dri-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dri_ = pattern;
  }
  void TearDown() override {
    fs::remove_all(dri_);
    // Unset so the next test starts as if the user had set neither.
    for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "MALLOC_ARENA_MAX"}) {
      ::unsetenv(name);
    }
  }
  void add(const char* name) { std::ofstream(dri_ / name).put('x'); }

  fs::path dri_;
};

// "(unset)" tells a missing variable apart from an empty one.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(unset)";
}

TEST_F(WebProcessEnvironmentTest, ARenderNodeIsARenderDEntryOfTheFolder) {
  // A missing folder counts as having no render node. "card0" is not a render node and
  // "renderD128" is.
  EXPECT_FALSE(has_render_node(dri_ / "missing"));
  EXPECT_FALSE(has_render_node(dri_));
  add("card0");
  EXPECT_FALSE(has_render_node(dri_));
  add("renderD128");
  EXPECT_TRUE(has_render_node(dri_));
}

TEST_F(WebProcessEnvironmentTest, WithoutAGpuThePageIsPaintedOnTheCpuAndMallocKeepsTwoArenas) {
  choose_web_process_environment(dri_);
  EXPECT_EQ(variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  EXPECT_EQ(variable("MALLOC_ARENA_MAX"), "2");
}

TEST_F(WebProcessEnvironmentTest, WithAGpuNothingIsSet) {
  add("renderD128");
  choose_web_process_environment(dri_);
  EXPECT_EQ(variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "(unset)");
  EXPECT_EQ(variable("MALLOC_ARENA_MAX"), "(unset)");
}

TEST_F(WebProcessEnvironmentTest, WhatTheUserSetStands) {
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  ::setenv("MALLOC_ARENA_MAX", "8", 1);
  choose_web_process_environment(dri_);
  EXPECT_EQ(variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
  EXPECT_EQ(variable("MALLOC_ARENA_MAX"), "8");
}

}  // namespace
}  // namespace hearthkin

/*
 * Tests speech_tool_audio, which renders text by running say into a .aiff named tts- plus a UUID
 * in the app cache folder. It converts that file with afconvert into a .wav of the same name,
 * reads the .wav's bytes and deletes the files. The tests check the exact argument lists and file
 * names, which files stay after each failing step, and the error text each step answers.
 */
#include "speech/speech_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace hearthkin {
namespace {

using Args = std::vector<std::string>;

// The four samples of the stand-in's AIFF file, converted to little-endian WAVE.
const std::string kStandInWave(
    "RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0"
    "data\x08\0\0\0\x01\0\xff\x7f\0\x80\xff\xff",
    52);

class SpeechRenderTest : public ToolTest {
 protected:
  Result<WaveBytes, std::string> render(const std::string& text = "こんにちは 世界") {
    // The cache folder does not exist yet; rendering creates it.
    FolderAppHandle app(cache_);
    return speech_tool_audio(app, text, "Kyoko", 205);
  }
};

TEST_F(SpeechRenderTest, RendersThroughSayAndAfconvertAndLeavesNoFile) {
  // Text that looks like options and a shell operator must reach say as one argument.
  auto wave = render("-r 1 & more");
  ASSERT_TRUE(wave.ok()) << wave.error();
  EXPECT_EQ(std::string(wave->begin(), wave->end()), kStandInWave);
  EXPECT_TRUE(files_in(cache_).empty());

  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  // The tool name plus eight arguments; index 6 is the path after -o.
  ASSERT_EQ(got[0].size(), 9u);
  const std::string aiff = got[0][6];
  EXPECT_EQ(got[0], (Args{"say", "-v", "Kyoko", "-r", "205", "-o", aiff, "--", "-r 1 & more"}));
  std::smatch m;
  // The .aiff lies directly in the cache folder, and its name is tts- plus a version-4 UUID.
  const std::regex name(R"((.*)/(tts-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3})"
                        R"(-[0-9a-f]{12})\.aiff)");
  ASSERT_TRUE(std::regex_match(aiff, m, name)) << aiff;
  EXPECT_EQ(std::filesystem::path(m[1].str()), cache_);
  const std::string wav = m[1].str() + "/" + m[2].str() + ".wav";
  // 44 characters: 4 for tts-, 36 for the UUID and 4 for .wav.
  EXPECT_EQ(std::filesystem::path(wav).filename().string().size(), 44u);
  EXPECT_EQ(got[1], (Args{"afconvert", "-f", "WAVE", "-d", "LEI16", aiff, wav}));
}

TEST_F(SpeechRenderTest, EachRenderingHasItsOwnFileNames) {
  ASSERT_TRUE(render().ok());
  ASSERT_TRUE(render().ok());
  auto got = calls();
  ASSERT_EQ(got.size(), 4u);
  // got[2] is the second render's say call, and its UUID differs.
  EXPECT_NE(got[0][6], got[2][6]);
}

TEST_F(SpeechRenderTest, WithoutSayAnswersProgramNotFoundAndLeavesNothing) {
  use_only_tools({"afconvert", "kill"});
  auto wave = render();
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error(), "program not found");
  // The folder was made before say was looked up, yet no file was written.
  EXPECT_TRUE(std::filesystem::is_directory(cache_));
  EXPECT_TRUE(files_in(cache_).empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(SpeechRenderTest, FailingSayLeavesItsAiffAndSkipsTheConverter) {
  setenv("SAY_EXIT_CODE", "2", 1);
  auto wave = render();
  ASSERT_FALSE(wave.ok());
  // The .aiff stays and afconvert is never called.
  EXPECT_EQ(wave.error(), "say command failed");
  ASSERT_EQ(calls().size(), 1u);
  auto left = files_in(cache_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".aiff"));
}

TEST_F(SpeechRenderTest, FailingConverterStillDeletesTheAiff) {
  setenv("AFCONVERT_EXIT_CODE", "1", 1);
  auto wave = render();
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error(), "afconvert command failed");
  // Only what the failing converter wrote stays.
  auto left = files_in(cache_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".wav"));
}

TEST_F(SpeechRenderTest, MissingConverterLeavesTheAiff) {
  use_only_tools({"say"});
  auto wave = render();
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error(), "program not found");
  auto left = files_in(cache_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".aiff"));
}

TEST_F(SpeechRenderTest, FolderFailuresAnswerTheirTexts) {
  // With an unresolvable handle, the shell-path text is answered unchanged.
  FolderAppHandle none(cache_, false);
  auto wave = speech_tool_audio(none, "x", "v", 180);
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error(), "unknown path");

  std::ofstream(root_ / "file") << "in the way";
  // The cache would sit under a regular file, so making it fails with the system's ENOTDIR text.
  FolderAppHandle blocked(root_ / "file" / "cache");
  wave = speech_tool_audio(blocked, "x", "v", 180);
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error(), "Not a directory");
  EXPECT_TRUE(calls().empty());
}

TEST_F(SpeechRenderTest, UnreadableWaveIsReportedAndKept) {
  // A converter that writes a folder where the WAVE file should be.
  std::filesystem::path bin = root_ / "bin";
  use_only_tools({"say"});
  // use_only_tools has just made bin, so the script can be written there. Its $6 is the output
  // .wav, coming after -f WAVE -d LEI16 and the .aiff, so a folder takes that path and reading it
  // fails.
  std::ofstream(bin / "afconvert") << "#!/bin/sh\n/bin/mkdir \"$6\"\n";
  // owner_all sets the execute bit the shell needs to run the script.
  std::filesystem::permissions(bin / "afconvert", std::filesystem::perms::owner_all);
  auto wave = render();
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error(), "Is a directory");
  auto left = files_in(cache_);
  ASSERT_EQ(left.size(), 1u);
  // The .aiff was deleted, and only the folder named .wav remains.
  EXPECT_TRUE(left[0].ends_with(".wav"));
}

}  // namespace
}  // namespace hearthkin

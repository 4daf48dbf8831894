/*
 * Exercises load_config and save_config_file against real folders and files. It covers creating
 * missing folders and a default file, and normalising and rewriting a readable file on every
 * start. It also covers leaving alone a file that cannot be parsed, and what happens when a disk,
 * a folder or the file itself refuses writes. Each check looks at the returned value or error
 * text, then at the file bytes and the folder listing, to show no partial or temporary file is
 * left beside config.json. Saves replace the file as a whole and write through a symbolic link
 * into its target.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "build_settings.h"
#include "config/config_defaults.h"
#include "config/config_json.h"
#include "config_test_support.h"

namespace hearthkin {
namespace {

using namespace config_testing;

class ConfigFileTest : public ::testing::Test {
 protected:
  // Two levels below the temp folder, neither of which exists at first, so loads must create both.
  fs::path folder() const { return temp_.path() / "data" / "com.orrindale-v.hearthkin"; }
  fs::path file() const { return folder() / "config.json"; }
  // Writes raw bytes after creating the folders, so a test can put any text, valid or not, in
  // place.
  void put(const std::string& bytes) {
    fs::create_directories(folder());
    write_file(file(), bytes);
  }
  std::string pretty(const PerchlingConfig& cfg) {
    auto text = serialize_config_pretty(cfg);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  TempFolder temp_;
  // Declared after temp_, whose path it needs when it is built.
  FolderAppHandle app_{folder()};
};

// A file with the defaults in the members that have no default.
std::string required_only(const std::string& openai_base_url = "https://p.example") {
  // The OpenAI address is a parameter so cases can test how start-up treats different base_url
  // values; every other member is spelled out.
  return R"({"provider": "open_ai",
  "openai": {"api_key": "", "chat_model": "gpt-4.1-mini",
             "transcription_model": "gpt-4o-mini-transcribe", "base_url": ")" +
         openai_base_url + R"("},
  "grok": {"api_key": "", "chat_model": "grok-2-latest", "base_url": "https://api.x.ai"},
  "tts": {},
  "memory": {"enabled": true, "max_recent_turns": 12}})";
}

// Inserting at index 1 places the proactive key right after the opening brace, ahead of the
// required members.
std::string with_proactive(const std::string& proactive) {
  std::string text = required_only();
  text.insert(1, R"("proactive": )" + proactive + ",");
  return text;
}

TEST_F(ConfigFileTest, NoFileCreatesTheFolderAndWritesTheDefaults) {
  auto cfg = load_config(app_);
  ASSERT_TRUE(cfg) << error_message(cfg.error());
  EXPECT_EQ(*cfg, default_config());
  EXPECT_EQ(read_file(file()), pretty(default_config()));
  // Only config.json is present, so whatever was used to write it has been cleaned up.
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds API keys";
}

TEST_F(ConfigFileTest, EveryStartRewritesTheNormalisedRecord) {
  struct Case {
    std::string text;
    std::function<void(PerchlingConfig&)> expected;  // applied to the defaults
  };
  const std::string proxy(kDefaultChatProxyUrl);
  const Case cases[] = {
      {required_only(proxy), [](PerchlingConfig&) {}},
      {R"({"zz": 1, "zz": {"a": [1, 2]}, )" + required_only(proxy).substr(1),
       [](PerchlingConfig&) {}},
      {R"(["grok", ["k", "m", "t", "https://p.example"], ["", "g", "b"], ["custom", "c"],
          "gaming", [true, 30, 5], true, ["say"], [false, 0]])",
       [](PerchlingConfig& c) {
         c.provider = Provider::Grok;
         c.openai = {"k", "m", "t", "https://p.example"};
         c.grok = {"", "g", "b"};
         c.persona = {Preset::Custom, "c"};
         c.status = UserStatus::Gaming;
         c.proactive = {true, 30, 5};
         c.gaze_follow_cursor = true;
         c.tts.engine = "say";
         c.memory = {false, 0};
       }},
      {required_only("   "), [](PerchlingConfig&) {}},
      {required_only("\u3000"), [](PerchlingConfig&) {}},
      {required_only("http://localhost:8787"), [](PerchlingConfig&) {}},
      {required_only("https://p.example/x/127.0.0.1:8787/y"), [](PerchlingConfig&) {}},
      {required_only("http://LOCALHOST:8787"),
       [](PerchlingConfig& c) { c.openai.base_url = "http://LOCALHOST:8787"; }},
      {required_only(" https://p.example "),
       [](PerchlingConfig& c) { c.openai.base_url = " https://p.example "; }},
      {with_proactive(R"({"interval_minutes": 4})"),
       [](PerchlingConfig& c) { c.openai.base_url = "https://p.example"; }},
      {with_proactive(R"({"interval_minutes": 0, "daily_max": 0})"),
       [](PerchlingConfig& c) { c.openai.base_url = "https://p.example"; }},
      {with_proactive(R"({"interval_minutes": 5, "daily_max": 1})"),
       [](PerchlingConfig& c) {
         c.openai.base_url = "https://p.example";
         // Interval 5 with daily 1 is kept. Interval 4, the pair 0 and 0, and daily 101 are put
         // back to the defaults of 120 and 100; daily 100 already equals the default.
         c.proactive.interval_minutes = 5;
         c.proactive.daily_max = 1;
       }},
      {with_proactive(R"({"daily_max": 100})"),
       [](PerchlingConfig& c) { c.openai.base_url = "https://p.example"; }},
      {with_proactive(R"({"daily_max": 101, "enabled": true})"),
       [](PerchlingConfig& c) {
         c.openai.base_url = "https://p.example";
         // enabled survives while its out-of-range daily_max is reset, so one bad count does not
         // reset the whole proactive block.
         c.proactive.enabled = true;
       }},
  };
  // Every case reuses the same file name, so each load reads the text just put and its rewrite
  // replaces it.
  for (const Case& c : cases) {
    put(c.text);
    PerchlingConfig expected = default_config();
    c.expected(expected);
    auto cfg = load_config(app_);
    ASSERT_TRUE(cfg) << c.text << "\n" << error_message(cfg.error());
    EXPECT_EQ(*cfg, expected) << c.text;
    // After a successful load the file holds the pretty form of the normalised record, not the
    // text as it was put.
    EXPECT_EQ(read_file(file()), pretty(expected)) << c.text;
  }
}

TEST_F(ConfigFileTest, AFileThatFailsToReadIsLeftUntouched) {
  // A leading byte order mark is not skipped, so parsing fails at column 1 of the first line.
  const std::pair<std::string, std::string> cases[] = {
      {"", "json error: EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "json error: EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF" + required_only(), "json error: expected value at line 1 column 1"},
      {required_only() + ",", "json error: trailing characters at line 6 column 55"},
      {R"({"provider": "open_ai", "openai": {}})",
       "json error: missing field `api_key` at line 1 column 36"},
      {with_proactive(R"({"interval_minutes": 120.0})"),
       "json error: invalid type: floating point `120.0`, expected u32 at line 1 column 40"},
      // Not text at all, even where a value would be skipped.
      {R"({"extra": ")" + std::string("\xff\xfe") + "\", " + required_only().substr(1),
       "json error: config.json is not valid UTF-8 text; it was left unchanged"},
      {required_only("caf\xe9"),
       "json error: config.json is not valid UTF-8 text; it was left unchanged"},
  };
  for (const auto& [text, message] : cases) {
    put(text);
    auto cfg = load_config(app_);
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(error_message(cfg.error()), message) << text;
    // The file keeps its exact bytes after every failure, so a broken edit is never overwritten by
    // the defaults.
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});
  }
}

TEST_F(ConfigFileTest, AFullDiskNeverLeavesAPartOfTheFile) {
  put(required_only());
  {
    // With writes capped, the start-up rewrite fails after a successful read, and the old file has
    // to survive intact.
    FileSizeLimit limit(64);
    auto cfg = load_config(app_);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(error_message(cfg.error()), "io error: File too large");
  }
  EXPECT_EQ(read_file(file()), required_only());
  // No temporary file is left beside config.json after the failed write.
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});

  PerchlingConfig changed = default_config();
  changed.persona.custom_text = "new";
  {
    FileSizeLimit limit(64);
    auto saved = save_config_file(app_, changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(error_message(saved.error()), "io error: File too large");
  }
  EXPECT_EQ(read_file(file()), required_only());

  // With no file at all the default write fails too, and not even an empty config.json is left
  // behind.
  fs::remove(file());
  {
    FileSizeLimit limit(64);
    EXPECT_FALSE(load_config(app_));
  }
  EXPECT_TRUE(folder_entries(folder()).empty());
}

TEST_F(ConfigFileTest, AReadOnlyFolderFailsTheRewrite) {
  put(required_only());
  ReadOnlyFolder read_only(folder());
  if (!read_only.active())
    GTEST_SKIP() << "cannot make a folder read-only here";
  auto cfg = load_config(app_);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(error_message(cfg.error()).starts_with("io error: ")) << error_message(cfg.error());
  EXPECT_EQ(read_file(file()), required_only());
}

TEST_F(ConfigFileTest, FoldersItCreatesAreTheOwnersOnly) {
  // Under umask 022 a default-mode folder would get 0755, so 0700 shows the folders are created
  // with an explicit owner-only mode. The mask is restored before any assertion can return early.
  mode_t old_mask = ::umask(022);
  auto cfg = load_config(app_);
  ::umask(old_mask);
  ASSERT_TRUE(cfg) << error_message(cfg.error());
  struct stat st {};
  // Both the app folder and its parent are new here, and each must be owner-only.
  for (const fs::path& made : {folder(), folder().parent_path()}) {
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

TEST_F(ConfigFileTest, AFileThatIsReadOnlyIsNotReplaced) {
  put(required_only());
  // The folder stays writable, and a rename over a read-only file would succeed in it, so the
  // refusal has to come from checking the file's own mode.
  ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
  PerchlingConfig cfg = default_config();
  cfg.proactive.interval_minutes = 2;
  auto saved = save_config_file(app_, cfg);
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_message(saved.error()), "io error: Permission denied");
  // At start the rewrite after the read fails the same way.
  auto loaded = load_config(app_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(error_message(loaded.error()), "io error: Permission denied");
  EXPECT_EQ(read_file(file()), required_only());
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mode is unchanged, so the file was not made writable to force the save through.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, FoldersThatCannotBeUsed) {
  FolderAppHandle unknown{fs::path()};
  // An empty folder path gives a path error before any file access, for both load and save.
  auto loaded = load_config(unknown);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(error_message(loaded.error()), "path error: unknown path");
  auto saved = save_config_file(unknown, default_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_message(saved.error()), "path error: unknown path");

  // A file where the data folder should be.
  fs::create_directories(folder().parent_path());
  // A plain file with the data folder's name makes folder creation fail, and that file is left as
  // it was.
  write_file(folder(), "x");
  auto blocked_load = load_config(app_);
  ASSERT_FALSE(blocked_load);
  EXPECT_TRUE(error_message(blocked_load.error()).starts_with("io error: "));
  auto blocked_save = save_config_file(app_, default_config());
  ASSERT_FALSE(blocked_save);
  EXPECT_TRUE(error_message(blocked_save.error()).starts_with("io error: "));
  EXPECT_EQ(read_file(folder()), "x");

  // A folder in the place of the file is unreadable but is not replaced.
  fs::remove(folder());
  // inner makes config.json a non-empty folder, which must still exist afterwards.
  fs::create_directories(file() / "inner");
  auto over_folder = load_config(app_);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(error_message(over_folder.error()), "io error: Is a directory");
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, SavingReplacesTheFileInOneStep) {
  put(required_only());
  // A second name for the old file keeps the old content: the new one is a new file.
  fs::create_hard_link(file(), temp_.path() / "old.json");
  PerchlingConfig cfg = default_config();
  cfg.proactive.interval_minutes = 2;
  auto saved = save_config_file(app_, cfg);
  ASSERT_TRUE(saved) << error_message(saved.error());
  EXPECT_EQ(read_file(file()), pretty(cfg));
  EXPECT_EQ(read_file(temp_.path() / "old.json"), required_only());
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{"config.json"});

  // Removing the whole folder shows that save_config_file also creates missing folders, not only
  // load_config.
  fs::remove_all(folder());
  ASSERT_TRUE(save_config_file(app_, cfg));
  EXPECT_EQ(read_file(file()), pretty(cfg));
}

TEST_F(ConfigFileTest, ALinkedFileStaysLinked) {
  const fs::path target = temp_.path() / "dotfiles" / "hearthkin.json";
  fs::create_directories(target.parent_path());
  write_file(target, required_only());
  fs::create_directories(folder());
  // config.json becomes a symbolic link to a file outside the data folder.
  fs::create_symlink(target, file());

  auto cfg = load_config(app_);
  ASSERT_TRUE(cfg) << error_message(cfg.error());
  // The rewrite goes into the target file, and the link itself is kept instead of being replaced
  // by a regular file.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(target), pretty(*cfg));
}

}  // namespace
}  // namespace hearthkin

/*
 * Implements ToolTest. SetUp makes a fresh temporary root, puts the tools folder first on PATH,
 * points HEARTHKIN_TOOL_LOG at root/calls.log and clears the variables that steer the tools;
 * TearDown restores PATH and deletes the root. calls() parses that log into records. calls_when()
 * and process_has_ended() poll with a bound, because the tools run in child processes.
 */
#include "tool_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace hearthkin {

namespace {

// Cleared in every SetUp, so a setting made by one test never reaches the next.
const char* const kToolVariables[] = {"SAY_EXIT_CODE", "SAY_SECONDS", "AFCONVERT_EXIT_CODE",
                                      "KILL_EXIT_CODE"};

}  // namespace

void ToolTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "speech-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, so pattern then names the folder it made.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  // Only named here; nothing creates it in SetUp.
  cache_ = root_ / "cache";
  const char* path = std::getenv("PATH");
  // An unset PATH is saved as empty.
  saved_path_ = path != nullptr ? path : "";
  setenv("PATH", (std::string(HEARTHKIN_SPEECH_TOOLS_DIR) + ":" + saved_path_).c_str(), 1);
  setenv("HEARTHKIN_TOOL_LOG", (root_ / "calls.log").c_str(), 1);
  for (const char* name : kToolVariables) {
    unsetenv(name);
  }
}

void ToolTest::TearDown() {
  setenv("PATH", saved_path_.c_str(), 1);
  unsetenv("HEARTHKIN_TOOL_LOG");
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void ToolTest::use_only_tools(const std::vector<std::string>& names) {
  std::filesystem::path bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::path tools(HEARTHKIN_SPEECH_TOOLS_DIR);
  std::filesystem::copy_file(tools / "record.sh", bin / "record.sh");
  for (const std::string& name : names) {
    std::filesystem::copy_file(tools / name, bin / name);
  }
  // PATH is now only bin, so no other program on the system is found by name.
  setenv("PATH", bin.c_str(), 1);
}

std::vector<std::vector<std::string>> ToolTest::calls() const {
  std::ifstream in(root_ / "calls.log", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<std::vector<std::string>> result;
  std::size_t start = 0;
  for (;;) {
    // Each record ends with \036 then a newline, and each field ends with NUL, so
    // say\0-v\0x\0\036\n gives {say, -v, x}; a final record without its end is skipped.
    std::size_t end = text.find("\036\n", start);
    if (end == std::string::npos) {
      break;
    }
    std::vector<std::string> fields;
    std::string record = text.substr(start, end - start);
    std::size_t from = 0;
    for (std::size_t nul = record.find('\0'); nul != std::string::npos;
         nul = record.find('\0', from)) {
      fields.push_back(record.substr(from, nul - from));
      from = nul + 1;
    }
    result.push_back(std::move(fields));
    start = end + 2;
  }
  return result;
}

std::vector<std::vector<std::string>> ToolTest::calls_when(std::size_t count) const {
  auto got = calls();
  // At most 1000 waits of 10 ms, about ten seconds; callers check the size themselves.
  for (int i = 0; i < 1000 && got.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = calls();
  }
  return got;
}

std::vector<std::string> ToolTest::files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form yields an empty list for a missing folder instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool process_has_ended(int pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
      return true;
    }
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    // The name in parentheses may hold spaces or ')', so the state letter is read two places after
    // the last ')'; Z means the process ended but was not yet reaped.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace hearthkin

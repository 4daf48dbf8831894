// What save_config costs the calling (main) thread while a person types in the persona box:
// one call per keystroke, as the settings panel makes them. Compares writing on the main
// thread with handing the write to the config writer, and shows how long the answer takes.
//   save_config_bench <scratch folder> [keystrokes] [milliseconds between keystrokes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "commands/config_writer.h"
#include "config/config_defaults.h"
#include "config/config_file.h"
#include "config/config_json.h"

namespace {

using namespace hearthkin;
using Clock = std::chrono::steady_clock;

// Answers both the data and the cache directory with the one folder, so load_config and every save
// in a run read and write only that run's folder.
class FolderApp final : public AppHandle {
 public:
  explicit FolderApp(std::filesystem::path folder) : folder_(std::move(folder)) {}
  AppResult<std::filesystem::path> app_data_dir() const override { return folder_; }
  AppResult<std::filesystem::path> app_cache_dir() const override { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Nearest rank by rounding: the index is p*(n-1)+0.5, truncated. With 300 samples, p=0.5 gives
// 149.5+0.5=150 and p=0.99 gives 296.01+0.5=296.51, so index 296. The vector is taken by value, so
// the sort leaves the caller's samples in their order.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", what, percentile(ms, 0.5),
              percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

void run(const char* label, const std::filesystem::path& folder, bool writer_on, int keys,
         int gap_ms) {
  // Emptying the folder first means a config left there by an earlier run with the same scratch
  // folder is never loaded.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  FolderApp app(folder);
  auto loaded = load_config(app);
  if (!loaded) {
    std::fprintf(stderr, "load_config: %s\n", error_message(loaded.error()).c_str());
    std::exit(1);
  }
  AppState state(std::move(loaded).value(), ConversationStore{}, nullptr);
  ConfigWriter writer;
  CommandContext ctx;
  ctx.app = &app;
  ctx.state = &state;
  // A null config_writer is the main-thread case of the comparison; the same handler call is made
  // in both runs.
  ctx.config_writer = writer_on ? &writer : nullptr;

  std::vector<double> main_thread;
  std::vector<double> answered;
  std::vector<std::future<double>> pending;
  std::string typed;
  for (int i = 0; i < keys; ++i) {
    typed += static_cast<char>('a' + i % 26);
    // The persona text grows by one letter per keystroke, cycling a to z: keystroke 27 appends 'a'
    // again, giving 27 characters. The config goes through compact JSON so that the handler gets a
    // parsed value, as from the panel.
    PerchlingConfig cfg = clone_config(default_config());
    cfg.persona.custom_text = typed;
    JsonValue value = JsonValue::parse(serialize_config_compact(cfg));
    // The promise is shared with the callback, so it outlives this iteration if the answer comes
    // later on another thread; its future waits in pending.
    auto done = std::make_shared<std::promise<double>>();
    pending.push_back(done->get_future());
    // Both figures count from this one moment: main_thread ends when invoke_handler returns,
    // answered ends when the callback runs.
    const auto start = Clock::now();
    Invoke invoke{
        "save_config",
        {JsonValue{{"cfg", std::move(value)}}, false},
        nullptr,
        [done, start](CommandAnswer answer) {
          if (!answer) {
            std::fprintf(stderr, "save_config: %s\n", answer.error().c_str());
            std::exit(1);
          }
          done->set_value(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }};
    invoke_handler(std::move(invoke), ctx);
    main_thread.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The pause is outside both measured spans, so it only sets the typing pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  // get blocks until each keystroke's answer has come, so both reports cover every keystroke.
  for (auto& answer : pending) {
    answered.push_back(answer.get());
  }
  std::printf("%s (%d keystrokes, one every %d ms)\n", label, keys, gap_ms);
  report("  main thread per keystroke", main_thread);
  report("  keystroke to its answer", answered);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: save_config_bench <scratch folder> [keystrokes] [gap ms]\n");
    return 2;
  }
  const std::filesystem::path scratch = argv[1];
  const int keys = argc > 2 ? std::atoi(argv[2]) : 300;
  const int gap = argc > 3 ? std::atoi(argv[3]) : 60;
  run("written on the main thread", scratch / "main", false, keys, gap);
  run("handed to the config writer", scratch / "writer", true, keys, gap);
  std::printf("one frame at 60 Hz: 16.7 ms\n");
  return 0;
}

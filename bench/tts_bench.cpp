// Prints the backend's own time per generate_tts_audio call for a 500 KB WAVE answer,
// against a VOICEVOX engine on loopback that answers at once: the whole call less the time
// the fake spends in its handlers, and the in-process steps alone (parsing, tuning and
// writing back the audio query, Base64 of the audio).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/speech_commands.h"
#include "core/app_handle.h"
#include "core/base64.h"
#include "fake_voicevox.h"
#include "net/http_client.h"
#include "speech/query_tuning.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// The first kWarmUp rounds of each loop run but are not recorded, so only kRounds samples feed
// each figure.
constexpr std::size_t kWaveBytes = 500 * 1000;
constexpr int kWarmUp = 20;
constexpr int kRounds = 300;

// Both directories fail with ShellPath, app_cache_dir by forwarding to app_data_dir, so
// generate_tts_audio gets no app folder to use.
class NoCacheHandle final : public hearthkin::AppHandle {
 public:
  hearthkin::AppResult<std::filesystem::path> app_data_dir() const override {
    return hearthkin::fail(hearthkin::AppError::shell_path("unknown path"));
  }
  hearthkin::AppResult<std::filesystem::path> app_cache_dir() const override {
    return app_data_dir();
  }
};

struct Figures {
  double median;
  double p90;
  double max;
};

// Index q*(n-1), truncated: with 300 samples the median is index 149 (149.5) and p90 is index 269
// (269.1); max is the last after sorting.
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.5), at(0.9), samples.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-52s median %8.1f us   p90 %8.1f us   max %8.1f us\n", what, f.median, f.p90,
              f.max);
}

}  // namespace

int main() {
  using namespace hearthkin;
  fakes::FakeVoicevox engine;
  engine.set_wave_size(kWaveBytes);
  if (!engine.start()) {
    std::fprintf(stderr, "tts_bench: cannot bind 127.0.0.1\n");
    return 1;
  }
  auto client = HttpClient::create();
  if (!client) {
    std::fprintf(stderr, "tts_bench: %s\n", client.error().c_str());
    return 1;
  }
  PerchlingConfig cfg;
  cfg.tts.engine = "voicevox";
  cfg.tts.base_url = engine.base_url();
  cfg.tts.voice = "3";
  AppState state(cfg, ConversationStore{}, *client);
  NoCacheHandle app;

  std::vector<double> whole;
  std::vector<double> own;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    // The fake's handler time is read before and after each call, and the difference is taken off
    // the whole call to give "own".
    const auto fake_before = engine.handler_time();
    const auto start = Clock::now();
    auto audio = generate_tts_audio(app, state, "こんにちは、今日もいい天気なのだ。", "happy");
    const auto took = Clock::now() - start;
    if (!audio) {
      std::fprintf(stderr, "tts_bench: %s\n", audio.error().c_str());
      return 1;
    }
    engine.clear_log();
    if (i >= kWarmUp) {
      whole.push_back(Micros(took).count());
      own.push_back(Micros(took - (engine.handler_time() - fake_before)).count());
    }
  }

  const std::string query_text = fakes::FakeVoicevox::default_audio_query();
  const std::string wave = engine.wave();
  std::vector<double> steps;
  // The output sizes are summed and printed as the checksum, so every step's result is used.
  std::size_t sink = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const auto start = Clock::now();
    // The second loop repeats only the in-process work, with no network: parse the fake's default
    // query, tune it for "happy", dump it, and Base64 the whole WAVE.
    AudioQuery query = AudioQuery::parse(query_text);
    apply_emotion_to_query(query, "happy");
    std::string body = query.dump();
    std::string encoded = base64_encode(wave);
    const auto took = Clock::now() - start;
    sink += body.size() + encoded.size();
    if (i >= kWarmUp) {
      steps.push_back(Micros(took).count());
    }
  }

  std::printf("generate_tts_audio, %zu-byte WAVE, %d calls on loopback\n", wave.size(), kRounds);
  print("whole call", figures(whole));
  print("whole call less the fake engine's handlers", figures(own));
  print("in-process steps only (query, tuning, Base64)", figures(steps));
  std::printf("(checksum %zu)\n", sink);
  engine.stop();
  return 0;
}

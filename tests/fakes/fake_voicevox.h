#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace hearthkin::fakes {

struct VoicevoxRequest {
  std::string method;
  std::string path;
  // The query string exactly as it arrived, without the "?".
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of a header, names compared without case, in the order sent.
  std::vector<std::string> header_values(std::string_view name) const;
};

// A reply given instead of the engine's own on one path.
struct VoicevoxReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A VOICEVOX engine on 127.0.0.1 and an ephemeral port: /audio_query answers a realistic
// audio query, /synthesis a real WAVE file (16-bit mono PCM at the query's sampling rate),
// and every request is recorded.
class FakeVoicevox {
 public:
  FakeVoicevox();
  ~FakeVoicevox();
  FakeVoicevox(const FakeVoicevox&) = delete;
  FakeVoicevox& operator=(const FakeVoicevox&) = delete;

  bool start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;

  // The body /audio_query answers (JSON text, or anything else to test a bad reply).
  void set_audio_query(std::string body);
  // The size of the WAVE file /synthesis answers, header included (at least 44 bytes).
  void set_wave_size(std::size_t bytes);
  void set_reply(const std::string& path, VoicevoxReply reply);
  void clear_reply(const std::string& path);

  // The engine's default audio query for a short greeting.
  static std::string default_audio_query();
  // A WAVE file of `bytes` bytes in all: a 440 Hz tone.
  static std::string make_wave(std::size_t bytes, std::uint32_t sample_rate = 24000);
  std::string wave() const;

  // Called with each request as it arrives, on the server's thread.
  void set_observer(std::function<void(const VoicevoxRequest&)> observer);

  // Time spent in the request handlers so far, so that a benchmark can leave it out.
  std::chrono::nanoseconds handler_time() const;

  std::vector<VoicevoxRequest> requests() const;
  std::vector<VoicevoxRequest> requests_to(std::string_view path) const;
  void clear_log();

 private:
  void install_routes();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<VoicevoxRequest> log_;
  std::map<std::string, VoicevoxReply> replies_;
  std::string audio_query_;
  std::string wave_;
  std::chrono::nanoseconds handler_time_{0};
  std::function<void(const VoicevoxRequest&)> observer_;
};

}  // namespace hearthkin::fakes

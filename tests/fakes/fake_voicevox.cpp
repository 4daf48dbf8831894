/*
 * Serves VOICEVOX-like /audio_query and /synthesis endpoints over loopback through one shared
 * handler. The handler logs each request, applies any canned reply for its path, and otherwise
 * answers with a stored audio query or a generated WAVE file. start binds and runs the listening
 * thread, and stop, which the destructor also calls, ends it. Setters, log readers and the handler
 * share one mutex, so tests can change replies and read the log while requests arrive.
 */
#include "fake_voicevox.h"

#include <cctype>
#include <chrono>
#include <cmath>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace hearthkin::fakes {

namespace {

// Compares ASCII letters case-insensitively; the unsigned char casts keep tolower defined for
// bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Writes little-endian, the byte order the WAVE format uses for its integers; put_u32 does the
// same for four bytes.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

// Headers httplib adds on its own, not sent by the client.
bool is_server_added(const std::string& name) {
  return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
         name == "REMOTE_PORT";
}

// The query is the raw, undecoded text after the first '?' of the target, and stays empty when
// there is none.
VoicevoxRequest to_logged(const httplib::Request& req) {
  VoicevoxRequest logged;
  logged.method = req.method;
  logged.path = req.path;
  std::size_t question = req.target.find('?');
  if (question != std::string::npos) {
    logged.query = req.target.substr(question + 1);
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_server_added(name)) {
      logged.headers.emplace_back(name, value);
    }
  }
  logged.body = req.body;
  return logged;
}

}  // namespace

std::vector<std::string> VoicevoxRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      values.push_back(value);
    }
  }
  return values;
}

FakeVoicevox::FakeVoicevox()
    : server_(std::make_unique<httplib::Server>()),
      audio_query_(default_audio_query()),
      wave_(make_wave(44 + 9600)) {
  // Header and body go out at once: no Nagle delay that a real engine would not have.
  server_->set_tcp_nodelay(true);
  install_routes();
}

FakeVoicevox::~FakeVoicevox() {
  stop();
}

// Returns false if binding fails, leaving port_ not positive, or if the server is still not
// running after about 5000 one-millisecond waits.
bool FakeVoicevox::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running();
}

// Acts only when a thread was started and not yet joined, so calling it twice, or without start,
// does nothing.
void FakeVoicevox::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeVoicevox::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeVoicevox::set_audio_query(std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  audio_query_ = std::move(body);
}

void FakeVoicevox::set_wave_size(std::size_t bytes) {
  // The tone is built before the lock is taken, so the handler is not held up meanwhile.
  std::string wave = make_wave(bytes);
  std::lock_guard<std::mutex> hold(mutex_);
  wave_ = std::move(wave);
}

void FakeVoicevox::set_reply(const std::string& path, VoicevoxReply reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  replies_[path] = std::move(reply);
}

void FakeVoicevox::clear_reply(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  replies_.erase(path);
}

std::string FakeVoicevox::wave() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return wave_;
}

void FakeVoicevox::set_observer(std::function<void(const VoicevoxRequest&)> observer) {
  std::lock_guard<std::mutex> hold(mutex_);
  observer_ = std::move(observer);
}

std::chrono::nanoseconds FakeVoicevox::handler_time() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return handler_time_;
}

std::vector<VoicevoxRequest> FakeVoicevox::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

std::vector<VoicevoxRequest> FakeVoicevox::requests_to(std::string_view path) const {
  std::vector<VoicevoxRequest> matching;
  // requests() copies the log under the lock; the filter runs on that copy, so its elements can be
  // moved out.
  for (VoicevoxRequest& r : requests()) {
    if (r.path == path)
      matching.push_back(std::move(r));
  }
  return matching;
}

void FakeVoicevox::clear_log() {
  std::lock_guard<std::mutex> hold(mutex_);
  log_.clear();
}

std::string FakeVoicevox::default_audio_query() {
  // What the engine answers for "こんにちは" with speaker 3, members in its own order.
  return R"({"accent_phrases":[{"moras":[)"
         R"({"text":"コ","consonant":"k","consonant_length":0.0556,"vowel":"o","vowel_length":0.0807,"pitch":5.7689},)"
         R"({"text":"ン","consonant":null,"consonant_length":null,"vowel":"N","vowel_length":0.0586,"pitch":5.9287},)"
         R"({"text":"ニ","consonant":"n","consonant_length":0.0348,"vowel":"i","vowel_length":0.0728,"pitch":6.0245},)"
         R"({"text":"チ","consonant":"ch","consonant_length":0.0604,"vowel":"i","vowel_length":0.0578,"pitch":6.0488},)"
         R"({"text":"ワ","consonant":"w","consonant_length":0.0541,"vowel":"a","vowel_length":0.1934,"pitch":6.0102}],)"
         R"("accent":5,"pause_mora":null,"is_interrogative":false}],)"
         R"("speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0,"volumeScale":1.0,)"
         R"("prePhonemeLength":0.1,"postPhonemeLength":0.1,"pauseLength":null,"pauseLengthScale":1.0,)"
         R"("outputSamplingRate":24000,"outputStereo":false,"kana":"コンニチワ'"})";
}

std::string FakeVoicevox::make_wave(std::size_t bytes, std::uint32_t sample_rate) {
  // The data size is what remains after the 44-byte header, rounded down to whole 16-bit samples.
  // 9644 gives 9600 data bytes, which is 4800 samples or 0.2 s at 24000 Hz; 45, or anything under
  // 44, gives a bare 44-byte header.
  std::size_t data_bytes = bytes < 44 ? 0 : (bytes - 44) & ~std::size_t{1};
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size counts everything after this field: the 36 remaining header bytes plus the data.
  put_u32(out, static_cast<std::uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  // Byte rate and block align follow from one channel of 2-byte samples.
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
  // Phase step per sample for a 440 Hz sine; an amplitude of 8000 stays well inside the int16
  // range.
  const double step = 2.0 * 3.14159265358979323846 * 440.0 / sample_rate;
  for (std::size_t i = 0; i < data_bytes / 2; ++i) {
    auto sample = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(step * double(i))));
    put_u16(out, static_cast<std::uint16_t>(sample));
  }
  return out;
}

void FakeVoicevox::install_routes() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // The start time is taken before the lock, so handler_time includes any wait behind other
    // requests.
    const auto start = std::chrono::steady_clock::now();
    VoicevoxRequest logged = to_logged(req);
    std::lock_guard<std::mutex> hold(mutex_);
    // Timed is declared after the lock guard, so its destructor adds the elapsed time on every
    // return path while the mutex is still held.
    struct Timed {
      std::chrono::nanoseconds& total;
      std::chrono::steady_clock::time_point start;
      ~Timed() { total += std::chrono::steady_clock::now() - start; }
    } timed{handler_time_, start};
    // The observer runs on the server thread under mutex_, so it must not call this object's
    // locking methods.
    if (observer_) {
      observer_(logged);
    }
    log_.push_back(std::move(logged));
    // A canned reply for the exact path wins over both routes, and it is applied only after the
    // request is logged.
    if (auto canned = replies_.find(req.path); canned != replies_.end()) {
      res.status = canned->second.status;
      res.set_content(canned->second.body, canned->second.content_type.c_str());
      return;
    }
    if (req.path == "/audio_query") {
      if (!req.has_param("text") || !req.has_param("speaker")) {
        res.status = 422;
        res.set_content(R"({"detail":[{"loc":["query","text"],"msg":"field required"}]})",
                        "application/json");
        return;
      }
      res.set_content(audio_query_, "application/json");
      return;
    }
    // /synthesis: the engine validates the query before it renders anything.
    auto query = nlohmann::json::parse(req.body, nullptr, false);
    // Any text that parses as JSON is accepted, and the stored wave is returned whatever sampling
    // rate the query names.
    if (!req.has_param("speaker") || query.is_discarded()) {
      res.status = 422;
      res.set_content(R"({"detail":[{"loc":["body"],"msg":"value is not a valid dict"}]})",
                      "application/json");
      return;
    }
    res.set_content(wave_, "audio/wav");
  };
  server_->Post("/audio_query", handler);
  server_->Post("/synthesis", handler);
}

}  // namespace hearthkin::fakes

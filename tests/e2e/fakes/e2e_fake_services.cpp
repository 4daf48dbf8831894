// The outside services of a conversation for the end-to-end suite, in one process: the fake
// chat-proxy service and the fake VOICEVOX engine, the engine behind a thin front that notes
// when each request came and went and can hold a reply back.
//
// The first line of standard output is {"proxy":PORT,"voicevox":PORT}. Then it reads one JSON
// command per line on standard input and answers each with one JSON line:
//   {"cmd":"account","id":ID,"password":PW}      an account that exists from the start
//   {"cmd":"chat_reply","text":T}                 the content of every chat reply
//   {"cmd":"transcript","text":T}                 the answer of every transcription
//   {"cmd":"daily_limit","chats":N|null}          chats per account before 429
//   {"cmd":"proxy_reply","path":P,"status":S,"body":B} | {"cmd":"proxy_reply","path":P}
//                                                 a canned reply on one path, or none again
//   {"cmd":"hold","service":"proxy"|"voicevox","path":P,"ms":N}
//                                                 replies on the path wait N ms (0: none)
//   {"cmd":"wave_bytes","bytes":N}               the size of every synthesised WAVE file
//   {"cmd":"requests"}                            every request so far, with the engine's arrivals
//   {"cmd":"clear"}                               forget the requests
// It stops at the end of its input (or by a signal: it keeps nothing).
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "fake_chat_proxy.h"
#include "fake_voicevox.h"

namespace {

using json = nlohmann::json;
using hearthkin::fakes::CannedReply;
using hearthkin::fakes::FakeChatProxy;
using hearthkin::fakes::FakeVoicevox;
using hearthkin::fakes::LoggedRequest;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// When each request arrived and when its reply went out, in the order they arrived, as
// wall-clock milliseconds, so that a test can set them beside the page's own clock.
struct Timing {
  std::string path;
  std::int64_t received_ms = 0;
  std::int64_t answered_ms = 0;
};

class Timings {
 public:
  std::size_t received(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back({path, now_ms(), 0});
    return entries_.size() - 1;
  }
  void answered(std::size_t index) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (index < entries_.size())
      entries_[index].answered_ms = now_ms();
  }
  std::vector<Timing> all() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Timing> entries_;
};

class Holds {
 public:
  void set(const std::string& path, int ms) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ms > 0)
      holds_[path] = ms;
    else
      holds_.erase(path);
  }
  void wait(const std::string& path) const {
    int ms = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = holds_.find(path);
      if (it != holds_.end())
        ms = it->second;
    }
    if (ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> holds_;
};

// Forwards every POST to the engine unchanged and its reply back unchanged.
class EngineFront {
 public:
  EngineFront(int engine_port, Timings& timings, Holds& holds)
      : engine_port_(engine_port), timings_(timings), holds_(holds) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t index = timings_.received(req.path);
      holds_.wait(req.path);
      httplib::Client engine("127.0.0.1", engine_port_);
      httplib::Headers headers;
      for (const auto& [name, value] : req.headers) {
        if (name != "Host" && name != "Content-Length" && name != "Content-Type" &&
            name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT")
          headers.emplace(name, value);
      }
      std::string type = req.get_header_value("Content-Type");
      auto answer = engine.Post(req.target, headers, req.body, type);
      if (!answer) {
        res.status = 502;
        res.set_content("engine unreachable", "text/plain");
      } else {
        res.status = answer->status;
        res.set_content(answer->body, answer->get_header_value("Content-Type"));
      }
      timings_.answered(index);
    });
  }
  bool start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
      return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }

 private:
  int engine_port_;
  Timings& timings_;
  Holds& holds_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

json timing_json(const std::vector<Timing>& timings, std::size_t index) {
  if (index >= timings.size())
    return nullptr;
  return {{"received_ms", timings[index].received_ms}, {"answered_ms", timings[index].answered_ms}};
}

json proxy_requests_json(const std::vector<LoggedRequest>& requests,
                         const std::vector<Timing>& timings) {
  json list = json::array();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const LoggedRequest& request = requests[i];
    json parts = json::array();
    for (const auto& part : request.parts) {
      json entry = {{"name", part.name}, {"size", part.data.size()}};
      entry["file_name"] = part.file_name ? json(*part.file_name) : json(nullptr);
      entry["content_type"] = part.content_type ? json(*part.content_type) : json(nullptr);
      // The uploaded recording travels whole, for the test to decode.
      if (part.file_name) {
        entry["base64"] = hearthkin::base64_encode(std::string_view(part.data));
      } else {
        entry["data"] = part.data;
      }
      parts.push_back(std::move(entry));
    }
    list.push_back({{"method", request.method},
                    {"path", request.path},
                    {"query", request.query},
                    {"authorization", request.header("Authorization").value_or("")},
                    {"body", json::parse(request.body, nullptr, false).is_discarded()
                                 ? json(request.body)
                                 : json::parse(request.body)},
                    {"parts", std::move(parts)},
                    {"timing", timing_json(timings, i)}});
  }
  return list;
}

json engine_requests_json(const std::vector<hearthkin::fakes::VoicevoxRequest>& requests,
                          const std::vector<Timing>& timings) {
  json list = json::array();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    json body = json::parse(request.body, nullptr, false);
    list.push_back({{"method", request.method},
                    {"path", request.path},
                    {"query", request.query},
                    {"body", body.is_discarded() ? json(request.body) : body},
                    {"timing", timing_json(timings, i)}});
  }
  return list;
}

}  // namespace

int main() {
  FakeChatProxy proxy;
  FakeVoicevox engine;
  Timings proxy_timings;
  Timings engine_timings;
  Holds proxy_holds;
  Holds engine_holds;
  // The proxy calls this once a request has been handled and before the reply goes out.
  proxy.set_observer([&](const LoggedRequest& request) {
    std::size_t index = proxy_timings.received(request.path);
    proxy_holds.wait(request.path);
    proxy_timings.answered(index);
  });
  if (!proxy.start() || !engine.start()) {
    std::cerr << "e2e_fake_services: cannot bind 127.0.0.1\n";
    return 1;
  }
  EngineFront front(engine.port(), engine_timings, engine_holds);
  if (!front.start()) {
    std::cerr << "e2e_fake_services: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::cout << json{{"proxy", proxy.port()}, {"voicevox", front.port()}}.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    json command = json::parse(line, nullptr, false);
    json answer = {{"ok", true}};
    try {
      std::string name = command.is_object() ? command.value("cmd", "") : "";
      if (name == "account") {
        proxy.add_account(command.at("id").get<std::string>(),
                          command.at("password").get<std::string>());
      } else if (name == "chat_reply") {
        proxy.set_chat_reply(command.at("text").get<std::string>());
      } else if (name == "transcript") {
        proxy.set_transcript(command.at("text").get<std::string>());
      } else if (name == "daily_limit") {
        const json& chats = command.at("chats");
        proxy.set_daily_limit(chats.is_null() ? std::nullopt
                                              : std::optional<int>(chats.get<int>()));
      } else if (name == "proxy_reply") {
        std::string path = command.at("path").get<std::string>();
        if (command.contains("status"))
          proxy.set_canned_reply(
              path, CannedReply{command.at("status").get<int>(),
                                command.value("body", std::string()), "application/json"});
        else
          proxy.clear_canned_reply(path);
      } else if (name == "hold") {
        Holds& holds = command.at("service") == "proxy" ? proxy_holds : engine_holds;
        holds.set(command.at("path").get<std::string>(), command.at("ms").get<int>());
      } else if (name == "wave_bytes") {
        engine.set_wave_size(command.at("bytes").get<std::size_t>());
      } else if (name == "requests") {
        answer["proxy"] = proxy_requests_json(proxy.requests(), proxy_timings.all());
        answer["voicevox"] = engine_requests_json(engine.requests(), engine_timings.all());
        answer["default_audio_query"] = json::parse(FakeVoicevox::default_audio_query());
        // What reached the front, also while the engine has not seen it yet (a held request).
        json arrivals = json::array();
        for (const Timing& timing : engine_timings.all())
          arrivals.push_back({{"path", timing.path},
                              {"received_ms", timing.received_ms},
                              {"answered_ms", timing.answered_ms}});
        answer["voicevox_arrivals"] = std::move(arrivals);
      } else if (name == "clear") {
        proxy.clear_log();
        engine.clear_log();
        proxy_timings.clear();
        engine_timings.clear();
      } else {
        answer = {{"ok", false}, {"error", "unknown command: " + line}};
      }
    } catch (const json::exception& error) {
      answer = {{"ok", false}, {"error", error.what()}};
    }
    // Request bodies come from outside: a stray byte must not end the log.
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }

  front.stop();
  engine.stop();
  proxy.stop();
  return 0;
}

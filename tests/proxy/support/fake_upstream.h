/*
 * Runs an HTTP server on a free loopback port in a background thread, answering two POST routes
 * like a model server and recording each request's path, authorization, content type, body and
 * host under one mutex. Chat calls sleep for the set delay, wait while hold() is in force, then
 * answer with the first set_reply_when body whose text the request holds, else with set_reply's
 * status and body. Transcription calls record their uploaded files flattened into the body and
 * always answer the same text. The destructor releases held calls before stopping the server.
 */
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hearthkin::proxy::testing {

struct UpstreamCall {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::string host;
};

// An OpenAI-compatible model server on 127.0.0.1: answers chat completions and
// transcriptions, after an optional delay, and records every call.
class FakeUpstream {
 public:
  FakeUpstream() {
    // Each held chat call keeps a worker thread waiting, so a large pool lets many wait at once
    // while other calls are still served.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Its head and body leave at once, not 40 ms apart behind a delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    auto record = [this](const httplib::Request& req) {
      std::lock_guard hold(mutex_);
      calls_.push_back(UpstreamCall{req.path, req.get_header_value("Authorization"),
                                    req.get_header_value("Content-Type"), req.body,
                                    req.get_header_value("Host")});
    };
    server_.Post("/v1/chat/completions",
                 [this, record](const httplib::Request& req, httplib::Response& res) {
                   record(req);
                   // Counted before the delay and the hold, so in_flight() reports calls that are
                   // sleeping or held.
                   ++in_flight_;
                   std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
                   std::unique_lock hold(mutex_);
                   // The predicate makes this return at once when nothing is held, and ignores
                   // spurious wakeups.
                   released_.wait(hold, [this] { return !held_; });
                   --in_flight_;
                   // Rules are tried in the order they were added; the first match wins.
                   for (const auto& [text, body] : replies_when_) {
                     if (req.body.find(text) != std::string::npos) {
                       res.set_content(body, "application/json");
                       return;
                     }
                   }
                   res.status = status_;
                   res.set_content(chat_body_, "application/json");
                 });
    server_.Post(
        "/v1/audio/transcriptions", [record](const httplib::Request& req, httplib::Response& res) {
          std::string body;
          // Each file becomes "name=filename|type|content;", so a test can check an upload as one
          // string.
          for (const auto& [name, file] : req.files) {
            body += name + "=" + file.filename + "|" + file.content_type + "|" + file.content + ";";
          }
          // The request arrives const, so its flattened form goes into a copy.
          httplib::Request copy = req;
          copy.body = body;
          record(copy);
          res.set_content("  こんにちは\n", "text/plain; charset=utf-8");
        });
    // The port is fixed before the thread starts, so base_url() is right as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeUpstream() {
    // Without this, a chat call still held would keep its worker thread waiting forever while the
    // server shuts down.
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }
  // Chat calls that come while held wait until released, however long that takes.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  void set_reply(int status, std::string body) {
    std::lock_guard hold(mutex_);
    status_ = status;
    chat_body_ = std::move(body);
  }
  // A chat call whose body holds `text` is answered 200 with `body` instead.
  void set_reply_when(std::string text, std::string body) {
    std::lock_guard hold(mutex_);
    replies_when_.emplace_back(std::move(text), std::move(body));
  }
  std::vector<UpstreamCall> calls() {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  int in_flight() const { return in_flight_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> delay_ms_{0};
  std::atomic<int> in_flight_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // under mutex_
  int status_ = 200;
  std::string chat_body_ =
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"やあ、元気なのだ。"},"finish_reason":"stop"}]})";
  std::vector<std::pair<std::string, std::string>> replies_when_;
  std::vector<UpstreamCall> calls_;
};

}  // namespace hearthkin::proxy::testing

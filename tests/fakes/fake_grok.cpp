/*
 * Runs a loopback HTTP server on an ephemeral port that answers POST /v1/chat/completions with
 * whatever the current responder returns, logging each request first. The constructor binds and
 * starts the listening thread. Tests then swap the responder, close the gate to hold logged
 * requests unanswered, and call wait_for_requests to learn that requests came. One mutex guards
 * the log, the gate flag and the responder, and one condition variable signals both a new request
 * and an opened gate.
 */
#include "fake_grok.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace hearthkin::testing {

FakeGrok::FakeGrok() {
  responder_ = [](const Request&) { return Reply{200, reply_body("hello"), "application/json"}; };
  // Enough workers that many held requests never starve one another.
  server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    Request seen;
    seen.path = req.path;
    if (req.has_header("Authorization")) {
      seen.authorization = req.get_header_value("Authorization");
    }
    seen.content_type = req.get_header_value("Content-Type");
    seen.body = req.body;
    for (const auto& [name, value] : req.headers) {
      seen.header_names.push_back(name);
    }
    Responder responder;
    {
      // Logging and notifying before the wait lets wait_for_requests see a held request. The
      // responder is copied under the lock but called after the lock is released, so a slow
      // responder blocks neither other requests nor the setters.
      std::unique_lock<std::mutex> lock(mutex_);
      requests_.push_back(seen);
      changed_.notify_all();
      changed_.wait(lock, [this] { return gate_open_; });
      responder = responder_;
    }
    Reply reply = responder(seen);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  });
  // A reply written in two pieces would otherwise wait for the client's delayed ACK.
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Stopping before the accept loop runs would leave it running for ever.
  while (!server_.is_running()) {
    std::this_thread::yield();
  }
}

FakeGrok::~FakeGrok() {
  // Held handlers are released first; otherwise they would stay blocked on the gate and the join
  // could not finish.
  open_gate();
  server_.stop();
  thread_.join();
}

std::string FakeGrok::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeGrok::reply_with(Reply reply) {
  respond_with([reply](const Request&) { return reply; });
}

void FakeGrok::respond_with(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void FakeGrok::close_gate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_open_ = false;
}

void FakeGrok::open_gate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_open_ = true;
  changed_.notify_all();
}

bool FakeGrok::wait_for_requests(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // False when fewer than count requests arrived within 30 seconds; the count includes every
  // request since construction.
  return changed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return requests_.size() >= count; });
}

std::vector<FakeGrok::Request> FakeGrok::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string FakeGrok::reply_body(const std::string& content) {
  nlohmann::json body = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}},
         {"finish_reason", "stop"}}}},
  };
  return body.dump();
}

}  // namespace hearthkin::testing

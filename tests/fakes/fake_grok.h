#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace hearthkin::testing {

// A stand-in for the Grok chat-completion endpoint on 127.0.0.1 at an ephemeral port.
class FakeGrok {
 public:
  struct Request {
    std::string path;
    std::optional<std::string> authorization;
    std::string content_type;
    std::string body;
    std::vector<std::string> header_names;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using Responder = std::function<Reply(const Request&)>;

  FakeGrok();
  ~FakeGrok();
  FakeGrok(const FakeGrok&) = delete;
  FakeGrok& operator=(const FakeGrok&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Every later request gets this fixed reply, or the responder's.
  void reply_with(Reply reply);
  void respond_with(Responder responder);

  // While closed, requests are logged and then wait before being answered.
  void close_gate();
  void open_gate();
  // Waits (bounded, so a broken build fails instead of hanging) until `count` requests came.
  bool wait_for_requests(std::size_t count);

  std::vector<Request> requests() const;

  // The body of a 200 reply whose one choice says `content`.
  static std::string reply_body(const std::string& content);

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  Responder responder_;
  std::vector<Request> requests_;
};

}  // namespace hearthkin::testing

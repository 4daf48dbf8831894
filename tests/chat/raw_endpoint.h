#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hearthkin::testing {

// A chat-completion endpoint on 127.0.0.1 that keeps every request exactly as its bytes
// arrived (a server library would drop blanks at the end of header values) and answers
// each with one fixed 200 reply, closing the connection.
class RawEndpoint {
 public:
  explicit RawEndpoint(std::string reply_body);
  ~RawEndpoint();
  RawEndpoint(const RawEndpoint&) = delete;
  RawEndpoint& operator=(const RawEndpoint&) = delete;

  std::string base_url() const;

  struct Request {
    std::string head;  // request line and header lines, each ending in CRLF
    std::string body;
  };
  std::vector<Request> requests() const;

 private:
  void serve();

  std::string reply_body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace hearthkin::testing

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hearthkin::proxy {

struct UpstreamRequest {
  std::string url;  // absolute http:// or https:// address
  std::string key;  // sent as a Bearer token when not empty
  std::string body;
  std::string content_type;
};

struct UpstreamAnswer {
  enum class Kind { Answered, Unreachable, Broken, TimedOut };
  Kind kind = Kind::Answered;
  int status = 0;
  std::string body;
  std::string content_type;
  std::string detail;  // what went wrong, for the service's log
};

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};
std::optional<ParsedUrl> parse_upstream_url(const std::string& url);

// One POST on a connection of its own, fully asynchronous: no thread waits for the
// upstream. `done` is called once, on an executor thread. Nothing is retried.
void post_upstream(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls,
                   UpstreamRequest request, std::chrono::seconds timeout,
                   std::size_t max_answer_bytes, std::function<void(UpstreamAnswer)> done);

}  // namespace hearthkin::proxy

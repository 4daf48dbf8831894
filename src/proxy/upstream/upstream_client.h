#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "proxy/http/request_body.h"

namespace hearthkin::proxy {

// What an upstream call sends: `head`, then `length` bytes of `source` from `offset`, read
// as they are sent rather than copied whole, then `tail`.
struct OutgoingBody {
  OutgoingBody() = default;
  OutgoingBody(std::string text) : head(std::move(text)) {}
  std::string head;
  std::shared_ptr<const RequestBody> source;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string tail;
  std::size_t size() const { return head.size() + length + tail.size(); }
};

struct UpstreamRequest {
  std::string url;  // absolute http:// or https:// address
  std::string key;  // sent as a Bearer token when not empty
  OutgoingBody body;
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
  std::string host_header;  // host, with the port unless it is the scheme's own
};
std::optional<ParsedUrl> parse_upstream_url(const std::string& url);

// POSTs to the model servers, fully asynchronous: no thread waits for an upstream.
// Each event loop keeps its own kept-alive connections, so a call runs on the thread
// that owns the caller's connection. A request is never sent twice once any byte of it
// was written; one whose kept-alive connection turned out closed first goes out on a
// fresh connection.
class UpstreamClient {
 public:
  struct Options {
    std::chrono::seconds timeout{120};
    std::size_t max_answer_bytes = 25 * 1024 * 1024;
    std::string ca_file;  // empty: the system's CAs
    std::size_t loops = 1;
  };
  // Kept-alive connections each event loop keeps per upstream host, at most.
  static constexpr std::size_t idle_per_host = 32;

  static Result<std::unique_ptr<UpstreamClient>, std::string> make(const Options& options);
  ~UpstreamClient();

  // `done` is called once, on `executor`, which must belong to event loop `loop`.
  void post(boost::asio::any_io_executor executor, std::size_t loop, UpstreamRequest request,
            std::function<void(UpstreamAnswer)> done);
  // Closes every kept-alive connection; at shutdown, on the stopped loops.
  void close_idle();

  class Pool;

 private:
  explicit UpstreamClient(const Options& options);

  Options options_;
  boost::asio::ssl::context tls_;
  std::vector<std::unique_ptr<Pool>> pools_;
};

}  // namespace hearthkin::proxy

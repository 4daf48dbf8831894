#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/core/service_reply.h"
#include "proxy/http/request_body.h"

namespace hearthkin::proxy {

// What the handler sees of a request once its header is in.
struct RequestHead {
  std::string method;
  std::string path;  // without the query
  std::string authorization;
  std::string content_type;
  std::string client_address;
  boost::asio::any_io_executor executor;  // the connection's: upstream calls run there
  std::size_t loop = 0;                   // which event loop that executor belongs to
};

// The handler's word on a header: an answer that ends the request before its body is
// read, or leave to read the body, with what was checked and counted on the way.
struct Admission {
  std::optional<ServiceReply> answer;
  std::string account_id;
  // The day a transcription was counted in, to give it back to; empty when none was.
  std::string transcription_day;
  std::shared_ptr<void> upload_slot;  // held until the request is done
};

struct IncomingRequest {
  RequestHead head;
  Admission admission;
  RequestBody body;
};

using Respond = std::function<void(ServiceReply)>;

// What the listener hands each request to, in two steps: the header first, so that a
// refused request's body is never read, then the whole request. The server knows HTTP;
// the handler knows the service's paths, accounts and upstreams.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void admit(const RequestHead& head, std::function<void(Admission)> done) = 0;
  // Answers exactly once, from any thread.
  virtual void handle(IncomingRequest request, Respond respond) = 0;
  // The body of an admitted request could not be read: undo what admission counted.
  // `then`, when given, runs once the count is back.
  virtual void abandon(const Admission& admission, std::function<void()> then = {}) = 0;
  // The largest body accepted on a path, and how much of it is kept in memory.
  virtual std::size_t body_limit(const std::string& path) const = 0;
  virtual std::size_t body_in_memory(const std::string& path) const = 0;
};

}  // namespace hearthkin::proxy

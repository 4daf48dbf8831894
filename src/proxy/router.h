#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "proxy/account_service.h"
#include "proxy/proxy_settings.h"
#include "proxy/service_reply.h"

namespace hearthkin::proxy {

struct IncomingRequest {
  std::string method;
  std::string path;  // without the query
  std::string authorization;
  std::string content_type;
  std::string body;
  std::string client_address;
};

using Respond = std::function<void(ServiceReply)>;

inline constexpr const char* chat_path = "/v1/chat/completions";
inline constexpr const char* transcription_path = "/v1/audio/transcriptions";

// Answers each request exactly once through `respond`, from any thread. Blocking work
// goes to the worker pool; upstream calls are asynchronous on the network executor.
class Router {
 public:
  Router(const ProxySettings& settings, AccountService& accounts, boost::asio::thread_pool& workers,
         boost::asio::any_io_executor network);

  void handle(IncomingRequest request, Respond respond);
  // The largest body accepted on a path.
  std::size_t body_limit(const std::string& path) const;

 private:
  void forward(IncomingRequest request, Respond respond, bool chat);

  const ProxySettings& settings_;
  AccountService& accounts_;
  boost::asio::thread_pool& workers_;
  boost::asio::any_io_executor network_;
  boost::asio::ssl::context upstream_tls_;
};

}  // namespace hearthkin::proxy

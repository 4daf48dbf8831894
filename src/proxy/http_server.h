#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "proxy/proxy_settings.h"
#include "proxy/router.h"

namespace hearthkin::proxy {

// The service's HTTP(S) listener: one session per connection on a strand of its own,
// the size limits and time-outs of the settings, and a drain on SIGTERM or SIGINT that
// lets requests in flight finish, then stops the io_context.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const ProxySettings& settings, Router& router);
  ~HttpServer();

  // Binds and listens; the message says why not.
  Result<void, std::string> listen();
  std::uint16_t port() const;
  void start();
  void drain();

  // Used by the sessions.
  class Session;
  void session_started(const std::shared_ptr<Session>& session);
  void session_ended();
  bool draining() const { return draining_; }
  const ProxySettings& settings() const { return settings_; }
  Router& router() { return router_; }

 private:
  void accept();
  void finish_if_drained();

  boost::asio::io_context& io_;
  const ProxySettings& settings_;
  Router& router_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer drain_deadline_;
  std::optional<boost::asio::ssl::context> tls_;
  std::atomic<bool> draining_{false};
  std::atomic<int> active_{0};
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
};

}  // namespace hearthkin::proxy

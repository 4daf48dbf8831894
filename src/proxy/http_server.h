#pragma once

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
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "proxy/body_budget.h"
#include "proxy/client_address.h"
#include "proxy/event_loops.h"
#include "proxy/proxy_settings.h"
#include "proxy/router.h"

namespace hearthkin::proxy {

// The service's HTTP(S) listener: connections spread over the event loops, each served
// wholly on its loop; the size limits and time-outs of the settings; at most so many
// connections in all and per client address; and a drain on SIGTERM or SIGINT that
// refuses work not yet started, lets requests in flight finish, and stops the loops.
class HttpServer {
 public:
  // Called once the drain has begun, to shed queued work.
  using OnDrain = std::function<void()>;

  HttpServer(EventLoops& loops, const ProxySettings& settings, Router& router, OnDrain on_drain);
  ~HttpServer();

  // Binds and listens; the message says why not.
  Result<void, std::string> listen();
  std::uint16_t port() const;
  void start();
  void drain();
  // After the loops have stopped: drops the listener, the signal wait and the timers.
  void close();

  // Used by the sessions.
  class Session;
  void session_started(const std::shared_ptr<Session>& session);
  void session_ended(const std::string& peer);
  bool draining() const { return draining_; }
  const ProxySettings& settings() const { return settings_; }
  Router& router() { return router_; }
  const ClientAddress& client_address() const { return client_address_; }
  BodyBudget& body_budget() { return body_budget_; }
  // Where bodies too large for memory are kept while they arrive: $TMPDIR, else /tmp.
  const std::string& temp_dir() const { return temp_dir_; }

 private:
  void accept();
  bool admit_peer(const std::string& peer);
  void finish_if_drained();

  EventLoops& loops_;
  const ProxySettings& settings_;
  Router& router_;
  OnDrain on_drain_;
  ClientAddress client_address_;
  BodyBudget body_budget_;
  std::string temp_dir_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::signal_set> signals_;
  std::optional<boost::asio::steady_timer> drain_deadline_;
  std::optional<boost::asio::steady_timer> accept_pause_;
  std::optional<boost::asio::ssl::context> tls_;
  std::size_t next_loop_ = 0;
  std::atomic<bool> draining_{false};
  std::atomic<int> active_{0};
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::unordered_map<std::string, int> per_peer_;  // under sessions_mutex_
};

}  // namespace hearthkin::proxy

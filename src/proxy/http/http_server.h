#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "proxy/core/proxy_settings.h"
#include "proxy/http/body_budget.h"
#include "proxy/http/client_address.h"
#include "proxy/http/event_loops.h"
#include "proxy/http/request_handler.h"

namespace hearthkin::proxy {

// The service's HTTP(S) listener: connections spread over the event loops, each served
// wholly on its loop; the size limits and time-outs of the settings; at most so many
// connections in all and per client address, and so many requests at once per client
// behind a trusted proxy; when every slot is taken, the connection idle longest closes to
// make room for a newcomer; and a drain on SIGTERM or SIGINT that refuses work not yet
// started, answers every request under way or still arriving with Connection: close, and
// stops the loops once every connection has ended or --drain-timeout has run out. SIGHUP is
// logged and changes nothing.
class HttpServer {
 public:
  // How far past --max-connections the count may go: a newcomer is let in as soon as an
  // idle connection is asked to close, and the ask may be declined by a request begun
  // meanwhile.
  static constexpr int max_past_limit = 8;

  // Called once the drain has begun, to shed queued work.
  using OnDrain = std::function<void()>;

  HttpServer(EventLoops& loops, const ProxySettings& settings, RequestHandler& handler,
             OnDrain on_drain);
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
  // A session's slot is free; `reclaimed` when it closed because it was asked to.
  void session_ended(const std::string& client, bool reclaimed);
  // A session asked to close for a newcomer had a request in hand by then.
  void reclaim_declined();
  // Requests in hand per client behind a trusted proxy; false past the cap.
  bool take_request_slot(const std::string& client);
  void release_request_slot(const std::string& client);
  bool draining() const { return draining_; }
  // A request has begun or ended on a connection; false once the drain has run out of
  // time, when the request is cut instead.
  bool request_begun();
  void request_ended();
  bool drain_timed_out() const { return drain_timed_out_; }
  // Requests the drain's time-out cut, counted where the process still ends cleanly.
  long requests_cut() const { return requests_cut_; }
  const ProxySettings& settings() const { return settings_; }
  RequestHandler& handler() { return handler_; }
  const ClientAddress& client_address() const { return client_address_; }
  BodyBudget& body_budget() { return body_budget_; }
  BodyBudget& spill_budget() { return spill_budget_; }
  // Where bodies too large for memory are kept while they arrive: $TMPDIR, else /tmp.
  const std::string& temp_dir() const { return temp_dir_; }

 private:
  enum class Refusal { none, full, client_cap, own_idle, no_descriptor };

  void wait_for_signal();
  void accept();
  void wait_without_descriptor();
  // Takes one waiting connection with the descriptor kept spare and closes it at once;
  // false when the spare one cannot be had again.
  bool refuse_without_descriptor();
  void pause_accepting();
  // A connection accepted on `loop`: admitted and run, or closed.
  void take(boost::asio::ip::tcp::socket socket, std::size_t loop);
  bool admit_peer(const std::string& peer);
  Refusal take_slot(const std::string& client, bool trusted);
  // For a newcomer of `client` when every slot is taken: asks the connection idle longest
  // (at least Session::least_idle) to close. Refusal::none once asked; own_idle when the
  // client holds an idle connection itself, full when there is none to ask.
  Refusal make_room(const std::string& client, bool trusted);
  void count_refusal(Refusal refusal, const std::string& client);
  // Has the counts told soon: at once after a quiet spell, else one interval after the last.
  void arm_report();
  void report_refusals();
  void end_drain_in_time();
  void finish_if_drained();

  EventLoops& loops_;
  const ProxySettings& settings_;
  RequestHandler& handler_;
  OnDrain on_drain_;
  ClientAddress client_address_;
  BodyBudget body_budget_;
  BodyBudget spill_budget_;  // the temporary files of bodies too large for memory
  std::string temp_dir_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::signal_set> signals_;
  std::optional<boost::asio::steady_timer> drain_deadline_;
  std::optional<boost::asio::steady_timer> accept_pause_;
  std::optional<boost::asio::steady_timer> report_timer_;
  std::optional<boost::asio::ssl::context> tls_;
  int spare_descriptor_ = -1;
  std::size_t next_loop_ = 0;
  std::atomic<bool> draining_{false};
  std::atomic<bool> drain_timed_out_{false};
  std::atomic<int> under_way_{0};  // requests from their first byte to their answer's last
  std::atomic<long> requests_cut_{0};
  std::atomic<int> active_{0};  // changed under sessions_mutex_
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::unordered_map<std::string, int> per_peer_;  // under sessions_mutex_
  int reclaiming_ = 0;  // asked to close, not yet closed or declined; under sessions_mutex_
  std::atomic<long> reclaimed_{0};
  std::mutex requests_mutex_;
  std::unordered_map<std::string, int> per_forwarded_;  // under requests_mutex_

  // The refusals since the last summary line; on loop 0, as the acceptor is.
  long refused_full_ = 0;
  long refused_client_cap_ = 0;
  long refused_own_idle_ = 0;
  long refused_no_descriptor_ = 0;
  std::string last_refused_;
  bool report_armed_ = false;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace hearthkin::proxy

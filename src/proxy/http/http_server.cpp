#include "proxy/http/http_server.h"

#include <openssl/ssl.h>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "proxy/core/log_line.h"
#include "proxy/http/connection.h"
#include "proxy/http/request_log.h"

namespace hearthkin::proxy {
namespace {

// Refused connections are summed up in one line at most this often.
constexpr auto report_interval = std::chrono::seconds(10);

std::string default_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// Mozilla's "intermediate" TLS 1.2 suites, ECDHE with AEAD only, without the DHE ones
// (they would need Diffie-Hellman parameters, and every client of ours speaks ECDHE).
// TLS 1.3 keeps OpenSSL's suites, which are the same profile's.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls_groups = "X25519:prime256v1:secp384r1";

}  // namespace

HttpServer::HttpServer(EventLoops& loops, const ProxySettings& settings, RequestHandler& handler,
                       OnDrain on_drain)
    : loops_(loops),
      settings_(settings),
      handler_(handler),
      on_drain_(std::move(on_drain)),
      client_address_(settings.trusted_proxies),
      body_budget_(settings.body_memory, BodyBudget::Holds::memory),
      spill_budget_(settings.body_disk, BodyBudget::Holds::disk),
      temp_dir_(default_temp_dir()) {
  acceptor_.emplace(loops.loop(0));
  signals_.emplace(loops.loop(0), SIGTERM, SIGINT, SIGHUP);
  drain_deadline_.emplace(loops.loop(0));
  accept_pause_.emplace(loops.loop(0));
  report_timer_.emplace(loops.loop(0));
}

HttpServer::~HttpServer() {
  if (spare_descriptor_ >= 0)
    ::close(spare_descriptor_);
}

Result<void, std::string> HttpServer::listen() {
  if (!settings_.tls_cert.empty()) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    SSL_CTX* native = tls_->native_handle();
    // Renegotiation, which a client could ask for again and again, is off, as in nginx.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1 ||
        SSL_CTX_set1_groups_list(native, tls_groups) != 1)
      return fail(std::string("--tls-cert: this OpenSSL lacks the TLS suites the service uses"));
    beast::error_code ec;
    tls_->use_certificate_chain_file(settings_.tls_cert, ec);
    if (ec)
      return fail("--tls-cert " + settings_.tls_cert + ": " + ec.message());
    tls_->use_private_key_file(settings_.tls_key, asio::ssl::context::pem, ec);
    if (ec)
      return fail("--tls-key " + settings_.tls_key + ": " + ec.message());
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(settings_.listen_host, ec);
  if (ec) {
    tcp::resolver resolver(loops_.loop(0));
    auto found = resolver.resolve(settings_.listen_host, "", ec);
    if (ec || found.empty())
      return fail("--listen: cannot resolve " + settings_.listen_host);
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, settings_.listen_port);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec)
    acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor_->bind(endpoint, ec);
  if (!ec)
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  // So that the one accept made with the spare descriptor never waits.
  if (!ec)
    acceptor_->non_blocking(true, ec);
  if (ec)
    return fail("--listen " + settings_.listen_host + ":" + std::to_string(settings_.listen_port) +
                ": " + ec.message());
  spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return {};
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  return acceptor_->local_endpoint(ec).port();
}

void HttpServer::start() {
  wait_for_signal();
  accept();
}

void HttpServer::wait_for_signal() {
  signals_->async_wait([this](beast::error_code ec, int signal_number) {
    if (ec)
      return;
    if (signal_number != SIGHUP)
      return drain();
    // Operators send it for log rotation or a reload out of habit. The settings are read
    // once, at start, and the log is standard error: nothing to reload or reopen, and no
    // reason to stop.
    write_log("SIGHUP: nothing to reload (settings are read at start); still running");
    wait_for_signal();
  });
}

bool HttpServer::admit_peer(const std::string& peer) {
  std::string client = client_key(peer);
  bool trusted = client_address_.trusted(peer);
  Refusal refusal = take_slot(client, trusted);
  // Out of slots: the connection idle longest makes room, as it is the cheapest to lose;
  // a kept-alive client just connects again when it next calls. One for each newcomer.
  if (refusal == Refusal::full) {
    refusal = make_room(client, trusted);
    if (refusal == Refusal::none)
      refusal = take_slot(client, trusted);
  }
  if (refusal != Refusal::none)
    count_refusal(refusal, peer);
  return refusal == Refusal::none;
}

HttpServer::Refusal HttpServer::take_slot(const std::string& client, bool trusted) {
  std::lock_guard hold(sessions_mutex_);
  // A reverse proxy carries many clients on its connections; their requests are counted
  // one by one instead (take_request_slot).
  if (!trusted) {
    if (auto found = per_peer_.find(client);
        found != per_peer_.end() && found->second >= settings_.max_connections_per_client)
      return Refusal::client_cap;
  }
  // Newcomers let in against asks still open are bounded too: an ask may be declined.
  int active = active_.load();
  if (active - reclaiming_ >= settings_.max_connections ||
      active >= settings_.max_connections + max_past_limit)
    return Refusal::full;
  ++per_peer_[client];
  ++active_;
  return Refusal::none;
}

HttpServer::Refusal HttpServer::make_room(const std::string& client, bool trusted) {
  std::vector<std::shared_ptr<Session>> live;
  bool holds_some = false;
  {
    std::lock_guard hold(sessions_mutex_);
    if (reclaiming_ >= max_past_limit)
      return Refusal::full;
    holds_some = per_peer_.contains(client);
    live.reserve(sessions_.size());
    for (auto& weak : sessions_) {
      if (auto session = weak.lock())
        live.push_back(std::move(session));
    }
  }
  std::int64_t latest =
      (std::chrono::steady_clock::now() -
       std::chrono::duration_cast<std::chrono::steady_clock::duration>(Session::least_idle))
          .time_since_epoch()
          .count();
  Session* oldest = nullptr;
  std::int64_t oldest_since = 0;
  for (const auto& session : live) {
    std::int64_t since = session->idle_since.load();
    if (since == 0)
      continue;
    // A client with an idle connection of its own needs no other. Were it let in, clients
    // that hold many idle ones would close each other's as fast as they reconnect, and
    // leave none old enough for anyone else.
    if (holds_some && !trusted && session->client() == client)
      return Refusal::own_idle;
    if (since <= latest && (oldest == nullptr || since < oldest_since) &&
        !session->reclaim_asked.load()) {
      oldest = session.get();
      oldest_since = since;
    }
  }
  if (oldest == nullptr)
    return Refusal::full;
  {
    // Counted under the lock that a session's end takes, so an ask that settles at once
    // is never settled before it is counted.
    std::lock_guard hold(sessions_mutex_);
    bool expected = false;
    if (!oldest->reclaim_asked.compare_exchange_strong(expected, true))
      return Refusal::full;
    ++reclaiming_;
  }
  oldest->close_if_idle();
  // `live` is let go out here, away from the lock a last owner's end takes.
  return Refusal::none;
}

void HttpServer::reclaim_declined() {
  std::lock_guard hold(sessions_mutex_);
  --reclaiming_;
}

bool HttpServer::take_request_slot(const std::string& client) {
  std::lock_guard hold(requests_mutex_);
  int& count = per_forwarded_[client];
  if (count >= settings_.max_connections_per_client)
    return false;
  ++count;
  return true;
}

void HttpServer::release_request_slot(const std::string& client) {
  std::lock_guard hold(requests_mutex_);
  if (auto found = per_forwarded_.find(client);
      found != per_forwarded_.end() && --found->second <= 0)
    per_forwarded_.erase(found);
}

void HttpServer::count_refusal(Refusal refusal, const std::string& peer) {
  if (refusal == Refusal::full)
    ++refused_full_;
  else if (refusal == Refusal::client_cap)
    ++refused_client_cap_;
  else if (refusal == Refusal::own_idle)
    ++refused_own_idle_;
  else if (refusal == Refusal::no_descriptor)
    ++refused_no_descriptor_;
  if (refusal != Refusal::none)
    last_refused_ = peer;
  arm_report();
}

void HttpServer::arm_report() {
  if (report_armed_ || draining_)
    return;
  // The first event after a quiet spell is told at once, the rest once per interval.
  report_armed_ = true;
  report_timer_->expires_at(
      std::max(std::chrono::steady_clock::now(), last_report_ + report_interval));
  report_timer_->async_wait([this](beast::error_code ec) {
    if (!ec)
      report_refusals();
  });
}

void HttpServer::report_refusals() {
  report_armed_ = false;
  last_report_ = std::chrono::steady_clock::now();
  // Every event counted here came after the last line, at most one interval ago.
  std::string line = "connections in the last " + std::to_string(report_interval.count()) +
                     "s: " + std::to_string(refused_full_) + " refused with all " +
                     std::to_string(settings_.max_connections) + " slots taken and none idle, " +
                     std::to_string(refused_client_cap_) + " refused past " +
                     std::to_string(settings_.max_connections_per_client) + " from one client, " +
                     std::to_string(refused_own_idle_) + " refused holding an idle one already, " +
                     std::to_string(refused_no_descriptor_) + " refused with no descriptor free";
  if (!last_refused_.empty())
    line += " (latest from " + log_escaped(last_refused_) + ")";
  line += ", " + std::to_string(reclaimed_.exchange(0)) + " idle closed to make room";
  write_log(line);
  refused_full_ = 0;
  refused_client_cap_ = 0;
  refused_own_idle_ = 0;
  refused_no_descriptor_ = 0;
  last_refused_.clear();
}

namespace {

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

}  // namespace

void HttpServer::accept() {
  std::size_t loop = next_loop_++ % loops_.size();
  acceptor_->async_accept(loops_.loop(loop),
                          [this, loop](beast::error_code ec, tcp::socket socket) {
                            if (ec == asio::error::operation_aborted || draining_)
                              return;
                            if (out_of_descriptors(ec))
                              return wait_without_descriptor();
                            if (ec == asio::error::no_memory || ec == asio::error::no_buffer_space)
                              return pause_accepting();
                            if (!ec)
                              take(std::move(socket), loop);
                            accept();
                          });
}

// Without a descriptor free, every accept fails at once, whether a connection waits or
// not: wait for one to wait, then take it if a descriptor is free again, else refuse it
// with the one kept spare, so that the backlog never waits for descriptors.
void HttpServer::wait_without_descriptor() {
  acceptor_->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec || draining_)
      return;
    std::size_t loop = next_loop_++ % loops_.size();
    tcp::socket socket(loops_.loop(loop));
    acceptor_->accept(socket, ec);
    if (!ec)
      take(std::move(socket), loop);
    else if (out_of_descriptors(ec) && !refuse_without_descriptor())
      return pause_accepting();
    accept();
  });
}

bool HttpServer::refuse_without_descriptor() {
  if (spare_descriptor_ >= 0)
    ::close(spare_descriptor_);
  spare_descriptor_ = -1;
  tcp::socket socket(loops_.loop(0));
  beast::error_code ec;
  acceptor_->accept(socket, ec);
  if (!ec) {
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    socket.close(ec);
    count_refusal(Refusal::no_descriptor, peer);
  }
  spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return spare_descriptor_ >= 0;
}

// Out of memory, or of descriptors with none spare: trying again at once would only spin.
// Connections waiting in the backlog are taken once some have closed.
void HttpServer::pause_accepting() {
  accept_pause_->expires_after(std::chrono::milliseconds(100));
  accept_pause_->async_wait([this](beast::error_code ec) {
    if (!ec && !draining_)
      accept();
  });
}

void HttpServer::take(tcp::socket socket, std::size_t loop) {
  beast::error_code peer_ec;
  auto remote = socket.remote_endpoint(peer_ec);
  std::string peer = remote.address().to_string();
  if (peer_ec || !admit_peer(peer)) {
    beast::error_code ignored;
    socket.close(ignored);
  } else if (tls_) {
    auto session =
        std::make_shared<Connection<TlsStream>>(*this, peer, loop, std::move(socket), *tls_);
    session_started(session);
    session->run();
  } else {
    auto session = std::make_shared<Connection<PlainStream>>(*this, peer, loop, std::move(socket));
    session_started(session);
    session->run();
  }
}

void HttpServer::session_started(const std::shared_ptr<Session>& session) {
  std::lock_guard hold(sessions_mutex_);
  if (sessions_.size() > 64 && sessions_.size() > 2 * static_cast<std::size_t>(active_.load()))
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
}

void HttpServer::session_ended(const std::string& client, bool reclaimed) {
  {
    std::lock_guard hold(sessions_mutex_);
    if (auto found = per_peer_.find(client); found != per_peer_.end() && --found->second <= 0)
      per_peer_.erase(found);
    --active_;
    if (reclaimed) {
      --reclaiming_;
      ++reclaimed_;
    }
  }
  // Told once it has happened; the report is loop 0's, as the acceptor is.
  if (reclaimed)
    asio::post(loops_.loop(0), [this]() { arm_report(); });
  if (draining_)
    asio::post(loops_.loop(0), [this]() { finish_if_drained(); });
}

void HttpServer::drain() {
  asio::post(loops_.loop(0), [this]() {
    if (draining_.exchange(true))
      return;
    write_log("draining " + std::to_string(active_.load()) + " connection(s)");
    beast::error_code ignored;
    acceptor_->close(ignored);
    signals_->cancel();
    accept_pause_->cancel();
    report_timer_->cancel();
    if (on_drain_)
      on_drain_();
    // No connection is closed here: a front may be sending a request on one it kept alive
    // at this very moment, and would not send a POST again. Every request is answered
    // with Connection: close; a connection left idle ends when its client closes it, which
    // a front does within its own keep-alive time (below ours), or at our time-out.
    drain_deadline_->expires_after(settings_.drain_timeout);
    drain_deadline_->async_wait([this](beast::error_code ec) {
      if (!ec)
        end_drain_in_time();
    });
    finish_if_drained();
  });
}

bool HttpServer::request_begun() {
  ++under_way_;
  if (!drain_timed_out_)
    return true;
  // Either end_drain_in_time() counted this request or it is turned away here: none is
  // let in unseen.
  --under_way_;
  ++requests_cut_;
  return false;
}

void HttpServer::request_ended() {
  --under_way_;
}

void HttpServer::end_drain_in_time() {
  drain_timed_out_ = true;
  if (int cut = under_way_.load(); cut > 0) {
    // Calls still running hold connections, upstream calls and pool jobs that
    // reference one another; ending the process is the one clean way out.
    write_log("drain time-out; stopping with " + std::to_string(cut) + " request(s) cut");
    std::fflush(stderr);
    ::_exit(1);
  }
  write_log("drain time-out; closing " + std::to_string(active_.load()) + " idle connection(s)");
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard hold(sessions_mutex_);
    for (auto& weak : sessions_) {
      if (auto session = weak.lock())
        live.push_back(std::move(session));
    }
    sessions_.clear();
  }
  for (auto& session : live)
    session->stop_if_idle();
  live.clear();
  finish_if_drained();
}

void HttpServer::finish_if_drained() {
  if (!draining_ || active_.load() > 0)
    return;
  drain_deadline_->cancel();
  loops_.release();
}

void HttpServer::close() {
  beast::error_code ignored;
  if (acceptor_)
    acceptor_->close(ignored);
  acceptor_.reset();
  signals_.reset();
  drain_deadline_.reset();
  accept_pause_.reset();
  report_timer_.reset();
  if (spare_descriptor_ >= 0)
    ::close(spare_descriptor_);
  spare_descriptor_ = -1;
}

}  // namespace hearthkin::proxy

/*
 * Accepts TCP or TLS connections and serves HTTP/1.1 on each, one request at a time. Each accepted
 * socket gets a Connection on its own strand. The Connection reads the header, checks the path's
 * body limit with the router, reads the body, hands the request to the router and writes the
 * reply, then either reads the next header or closes. The server counts live connections and keeps
 * weak pointers to them. A drain, started by SIGTERM or SIGINT, can then close idle connections
 * and release the work guard once none remain, or stop the io_context when the drain deadline
 * passes.
 */
#include "proxy/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <type_traits>

#include "proxy/request_log.h"

namespace hearthkin::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Lets the server reach a connection without knowing its stream type; drain uses it to close idle
// connections.
class HttpServer::Session {
 public:
  virtual ~Session() = default;
  // Closes the connection unless a request is being answered; on the session's strand.
  virtual void stop_if_idle() = 0;
};

namespace {

template <class Stream>
class Connection final : public HttpServer::Session,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(HttpServer& server, std::string client, Args&&... args)
      : server_(server), client_(std::move(client)), stream_(std::forward<Args>(args)...) {}

  // The decrement here is what lets a drain finish; the last shared_ptr is normally held by a
  // pending handler and goes once the stream is closed.
  ~Connection() override { server_.session_ended(); }

  void run() {
    // Every step of the session runs on the connection's strand. For TLS, the handshake and the
    // first header share one header_timeout.
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()]() {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->lowest().expires_after(self->server_.settings().header_timeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec)
            return self->close();
          self->read_header();
        });
      } else {
        self->read_header();
      }
    });
  }

  void stop_if_idle() override {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()]() {
      if (!self->busy_)
        self->close();
    });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Each request gets a fresh parser. The first request waits header_timeout and later keep-alive
  // requests wait idle_timeout. The body limit starts at max_upload_bytes and is narrowed per path
  // in on_header.
  void read_header() {
    // A connection that comes back for another request during a drain is closed instead of read.
    if (server_.draining())
      return close();
    const ProxySettings& s = server_.settings();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(s.max_header_bytes));
    parser_->body_limit(s.max_upload_bytes);
    lowest().expires_after(first_ ? s.header_timeout : s.idle_timeout);
    first_ = false;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    // An oversized header gets a 431 reply; any other error, such as a time-out or a vanished
    // peer, closes without a reply.
    if (ec == http::error::header_limit)
      return refuse(431, "Request Header Fields Too Large");
    if (ec)
      return close();
    busy_ = true;
    started_ = std::chrono::steady_clock::now();
    auto& header = parser_->get();
    std::string target(header.target());
    // The query is cut off, e.g. "/v1/x?a=1" becomes "/v1/x", and only that path picks the body
    // limit.
    path_ = target.substr(0, target.find('?'));
    method_ = std::string(header.method_string());
    std::size_t limit = server_.router().body_limit(path_);
    // A declared Content-Length over the limit is refused before any body byte is read. A body
    // without a length is stopped by the parser's body_limit and reaches on_body as
    // http::error::body_limit.
    if (auto length = parser_->content_length(); length && *length > limit)
      return refuse(413, "Payload Too Large");
    parser_->body_limit(limit);
    // The body gets the idle time-out; a header arrived in time.
    lowest().expires_after(server_.settings().idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec2, std::size_t) {
                       self->on_body(ec2);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return refuse(413, "Payload Too Large");
    if (ec)
      return close();
    // The router may take any time to answer, so no time-out runs while the request is with it.
    lowest().expires_never();
    auto request = parser_->release();
    keep_alive_ = request.keep_alive();
    IncomingRequest incoming;
    incoming.method = method_;
    incoming.path = path_;
    if (auto auth = request.find(http::field::authorization); auth != request.end())
      incoming.authorization = std::string(auth->value());
    if (auto type = request.find(http::field::content_type); type != request.end())
      incoming.content_type = std::string(type->value());
    incoming.body = std::move(request.body());
    incoming.client_address = client_;
    // The router may answer on any thread; the reply is posted back to the strand so only the
    // strand touches the stream.
    server_.router().handle(
        std::move(incoming), [self = this->shared_from_this()](ServiceReply reply) {
          asio::post(self->stream_.get_executor(),
                     [self, reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
        });
  }

  // Setting busy_ keeps a drain's stop_if_idle from cutting the refusal short. The connection then
  // closes because the rest of the request was never read.
  void refuse(int status, const char* text) {
    if (!busy_) {
      busy_ = true;
      started_ = std::chrono::steady_clock::now();
    }
    keep_alive_ = false;
    write(text_reply(status, text));
  }

  void write(ServiceReply reply) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started_)
                  .count();
    log_request(method_.empty() ? "-" : method_, path_.empty() ? "-" : path_, reply.status, ms,
                reply.account_id);
    // The response lives in a member because async_write needs it until its handler runs.
    response_.emplace();
    response_->version(11);
    response_->result(static_cast<unsigned>(reply.status));
    response_->set(http::field::content_type, reply.content_type);
    response_->set(http::field::server, "hearthkin-proxy");
    response_->body() = std::move(reply.body);
    // During a drain the reply carries Connection: close, and the write handler then closes
    // instead of reading another header.
    response_->keep_alive(keep_alive_ && !server_.draining());
    response_->prepare_payload();
    lowest().expires_after(server_.settings().idle_timeout);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        // The keep-alive flag is read before the response is reset.
                        bool again = !ec && self->response_->keep_alive();
                        self->response_.reset();
                        self->busy_ = false;
                        if (again)
                          return self->read_header();
                        self->close();
                      });
  }

  // closed_ makes close safe to reach from several paths; busy_ is cleared so later stop_if_idle
  // calls do nothing extra.
  void close() {
    if (closed_)
      return;
    closed_ = true;
    busy_ = false;
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // A TLS close_notify is courtesy; the socket closes right after.
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Closing the socket makes pending reads and writes complete with errors, and their handlers
    // end in close, which returns at once.
    lowest().close();
  }

  HttpServer& server_;
  std::string client_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::string method_;
  std::string path_;
  std::chrono::steady_clock::time_point started_;
  bool first_ = true;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
};

}  // namespace

// The drain deadline uses the acceptor's strand, so drain, finish_if_drained and the timer's
// handler all run on one strand.
HttpServer::HttpServer(asio::io_context& io, const ProxySettings& settings, Router& router)
    : io_(io),
      settings_(settings),
      router_(router),
      acceptor_(asio::make_strand(io)),
      signals_(io, SIGTERM, SIGINT),
      drain_deadline_(acceptor_.get_executor()) {}

HttpServer::~HttpServer() = default;

Result<void, std::string> HttpServer::listen() {
  // TLS is set up only when a certificate is configured. SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are all
  // switched off.
  if (!settings_.tls_cert.empty()) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls_->use_certificate_chain_file(settings_.tls_cert, ec);
    if (ec)
      return fail("--tls-cert " + settings_.tls_cert + ": " + ec.message());
    tls_->use_private_key_file(settings_.tls_key, asio::ssl::context::pem, ec);
    if (ec)
      return fail("--tls-key " + settings_.tls_key + ": " + ec.message());
  }
  beast::error_code ec;
  // A literal address is used as it is; otherwise the name is resolved and the first result is
  // taken.
  auto address = asio::ip::make_address(settings_.listen_host, ec);
  if (ec) {
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(settings_.listen_host, "", ec);
    if (ec || found.empty())
      return fail("--listen: cannot resolve " + settings_.listen_host);
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, settings_.listen_port);
  // Each step runs only if the ones before it succeeded. reuse_address lets a restarted server
  // bind while old connections linger in TIME_WAIT.
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor_.bind(endpoint, ec);
  if (!ec)
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("--listen " + settings_.listen_host + ":" + std::to_string(settings_.listen_port) +
                ": " + ec.message());
  return {};
}

// With port 0 in the settings, this reads back the port the system chose.
std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::start() {
  // The work guard keeps io_context::run from returning while nothing is pending;
  // finish_if_drained releases it.
  guard_.emplace(io_.get_executor());
  signals_.async_wait([this](beast::error_code ec, int) {
    if (!ec)
      drain();
  });
  accept();
}

void HttpServer::accept() {
  // Each accepted socket gets a strand of its own.
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    // An aborted accept (the acceptor was closed by drain) or a drain in progress ends the accept
    // loop. Other errors fall through to the next accept.
    if (ec == asio::error::operation_aborted || draining_)
      return;
    if (!ec) {
      // Over max_connections, the socket is closed without any reply.
      if (active_.load() >= settings_.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        beast::error_code peer_ec;
        std::string client = socket.remote_endpoint(peer_ec).address().to_string();
        // The count rises before the Connection exists, so the decrement in its destructor always
        // has a matching increment.
        ++active_;
        if (tls_) {
          auto session =
              std::make_shared<Connection<TlsStream>>(*this, client, std::move(socket), *tls_);
          session_started(session);
          session->run();
        } else {
          auto session =
              std::make_shared<Connection<beast::tcp_stream>>(*this, client, std::move(socket));
          session_started(session);
          session->run();
        }
      }
    }
    accept();
  });
}

void HttpServer::session_started(const std::shared_ptr<Session>& session) {
  std::lock_guard hold(sessions_mutex_);
  // Expired entries are pruned only when the list holds more than 64 and more than twice the live
  // count. With 20 live and 65 entries it prunes; with 40 live and 65 entries it does not.
  if (sessions_.size() > 64 && sessions_.size() > 2 * static_cast<std::size_t>(active_.load()))
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
}

void HttpServer::session_ended() {
  --active_;
  // This runs on a connection's strand, so the drain check is posted to the acceptor's strand,
  // where the drain state is handled.
  if (draining_)
    asio::post(acceptor_.get_executor(), [this]() { finish_if_drained(); });
}

void HttpServer::drain() {
  asio::post(acceptor_.get_executor(), [this]() {
    // exchange turns a second signal or call into a no-op.
    if (draining_.exchange(true))
      return;
    std::fprintf(stderr, "hearthkin-proxy: draining %d connection(s)\n", active_.load());
    beast::error_code ignored;
    // Closing the acceptor ends the accept loop with operation_aborted, and cancelling the signal
    // wait drops that pending handler.
    acceptor_.close(ignored);
    signals_.cancel();
    // Strong pointers are taken under the mutex and the sessions are told to stop after it is
    // released. A busy session finishes its reply, which then says Connection: close.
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
    // If connections outlive drain_timeout, io_.stop ends the loop anyway.
    drain_deadline_.expires_after(settings_.drain_timeout);
    drain_deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) {
        std::fprintf(stderr, "hearthkin-proxy: drain time-out; stopping\n");
        io_.stop();
      }
    });
    // With no live connections, no session_ended will come to finish the drain, so it is checked
    // here.
    finish_if_drained();
  });
}

void HttpServer::finish_if_drained() {
  // The guard_ check makes the release happen only once.
  if (!draining_ || active_.load() > 0 || !guard_)
    return;
  drain_deadline_.cancel();
  // With the guard gone, run returns once the remaining handlers are done.
  guard_.reset();
}

}  // namespace hearthkin::proxy

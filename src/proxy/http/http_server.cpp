#include "proxy/http/http_server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

#include "proxy/core/address_block.h"
#include "proxy/core/log_line.h"
#include "proxy/http/header_lines.h"
#include "proxy/http/request_log.h"

namespace hearthkin::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class HttpServer::Session {
 public:
  virtual ~Session() = default;
  // Closes the connection unless a request is being answered; on the session's loop.
  virtual void stop_if_idle() = 0;
  // Closes the connection if it is still waiting for a request with nothing of it
  // received, and settles the ask either way; from any thread.
  virtual void close_if_idle() = 0;

  // Since when the connection has waited for a request (steady clock ticks); 0 while it
  // is doing anything else. Read from other loops to pick whom to close for a newcomer.
  std::atomic<std::int64_t> idle_since{0};
  // Set while a close for a newcomer is asked and not yet settled.
  std::atomic<bool> reclaim_asked{false};
};

namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
// What a client speaking plain HTTP to the TLS port is told, in plain HTTP, as nginx does.
constexpr std::string_view plain_http_refusal =
    "HTTP/1.1 400 Bad Request\r\nServer: hearthkin-proxy\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 41\r\nConnection: close\r\n"
    "\r\nplain HTTP request was sent to HTTPS port";
// After a refusal the connection is closed; what the client still sends meanwhile is
// read and dropped for a moment, so that our answer is not lost to a reset.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;
// What the first read of a request takes: it only tells that the request has begun.
constexpr std::size_t first_read_bytes = 4096;
// When every slot is taken, so many idle connections are asked to close at once, and no
// more than so many asks are outstanding. The newcomers they make room for are let in at
// once, so this is also how far past --max-connections the count may go: for a moment, or
// longer where a connection asked had a request begin meanwhile.
constexpr int reclaim_batch = 16;
constexpr int max_reclaiming = 32;
// Refused connections are summed up in one line at most this often.
constexpr auto report_interval = std::chrono::seconds(10);

std::string default_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// The Beast body of a RequestBody, which keeps a large body in a temporary file.
struct SpooledBody {
  using value_type = RequestBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer piece = *it;
        auto trouble = body_.append({static_cast<const char*>(piece.data()), piece.size()});
        if (trouble == RequestBody::Trouble::OverBudget) {
          ec = make_error_code(beast::errc::not_enough_memory);
          return taken;
        }
        if (trouble == RequestBody::Trouble::NoFile) {
          ec = make_error_code(beast::errc::io_error);
          return taken;
        }
        taken += piece.size();
      }
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Mozilla's "intermediate" TLS 1.2 suites, ECDHE with AEAD only, without the DHE ones
// (they would need Diffie-Hellman parameters, and every client of ours speaks ECDHE).
// TLS 1.3 keeps OpenSSL's suites, which are the same profile's.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls_groups = "X25519:prime256v1:secp384r1";

ServiceReply bad_request(std::string_view why) {
  return text_reply(400, "Bad Request: " + std::string(why));
}

// A request the parser could not read is answered, and its connection closed, since
// where the next request would begin is unknown. None for a connection that ended or
// was too slow: there is no one to answer.
std::optional<ServiceReply> malformed_request(beast::error_code ec) {
  static constexpr std::pair<http::error, std::string_view> reasons[] = {
      {http::error::bad_line_ending, "lines must end with CRLF"},
      {http::error::bad_obs_fold, "folded header lines are not accepted"},
      {http::error::bad_method, "bad method"},
      {http::error::bad_target, "bad request target"},
      {http::error::bad_version, "bad HTTP version"},
      {http::error::bad_field, "bad header field name"},
      {http::error::bad_value, "bad header field value"},
      {http::error::bad_content_length, "bad Content-Length"},
      {http::error::multiple_content_length, "more than one Content-Length"},
      {http::error::bad_transfer_encoding, "bad Transfer-Encoding"},
      {http::error::bad_chunk, "bad chunk"},
      {http::error::bad_chunk_extension, "bad chunk extension"},
  };
  for (const auto& [error, why] : reasons) {
    if (ec == error)
      return bad_request(why);
  }
  return std::nullopt;
}

// RFC 9112: a request must have exactly one Host, HTTP/1.0 may leave it out; and a
// Transfer-Encoding that does not end in chunked leaves the body's length unknown.
std::optional<ServiceReply> unframed_request(const http::request_parser<SpooledBody>& parser) {
  const auto& header = parser.get();
  auto hosts = header.count(http::field::host);
  if (hosts > 1)
    return bad_request("more than one Host");
  if (hosts == 0 && header.version() >= 11)
    return bad_request("HTTP/1.1 needs a Host");
  if (!parser.chunked() && header.find(http::field::transfer_encoding) != header.end())
    return bad_request("bad Transfer-Encoding");
  return std::nullopt;
}

template <class Stream>
class Connection final : public HttpServer::Session,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(HttpServer& server, std::string peer, std::size_t loop, Args&&... args)
      : server_(server),
        peer_(std::move(peer)),
        client_(client_key(peer_)),
        trusted_(server.client_address().trusted(peer_)),
        loop_(loop),
        stream_(std::forward<Args>(args)...) {}

  ~Connection() override {
    release_request_slot();
    release_slot();
  }

  void run() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()]() {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->lowest().expires_after(self->server_.settings().header_timeout);
        beast::async_detect_ssl(self->lowest(), self->buffer_,
                                [self](beast::error_code ec, bool tls) {
                                  if (ec)
                                    return self->close();
                                  if (!tls)
                                    return self->refuse_plain_http();
                                  self->handshake();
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

  void close_if_idle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()]() {
      if (!self->reclaim_asked.load())
        return;  // closed meanwhile, which settled it
      if (self->waiting_ && !self->closed_)
        return self->close();
      if (self->reclaim_asked.exchange(false))
        self->server_.reclaim_declined();
    });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // With the bytes that told TLS apart already read.
  void handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Boost 1.81 checks this handler against the unbuffered handshake's signature, so it
      // takes both; it is called with the count of buffered bytes the handshake used.
      stream_.async_handshake(
          asio::ssl::stream_base::server, buffer_.data(),
          [self = this->shared_from_this()](beast::error_code ec, auto... used) -> void {
            if (ec)
              return self->close();
            self->buffer_.consume((std::size_t{0} + ... + used));
            // A client's first flight is its hello alone; bytes left over were never
            // decrypted and must not be read as a request.
            if (self->buffer_.size() > 0)
              return self->close();
            self->read_header();
          });
    }
  }

  // Anything that starts like a request line gets its answer; other bytes, none.
  void refuse_plain_http() {
    auto first = buffer_.size() > 0 ? *static_cast<const char*>(buffer_.data().data()) : '\0';
    if (first < 'A' || first > 'Z')
      return close();
    busy_ = true;
    log_request(peer_, "-", "-", 400, 0, "");
    lowest().expires_after(server_.settings().idle_timeout);
    asio::async_write(lowest(), asio::buffer(plain_http_refusal.data(), plain_http_refusal.size()),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->busy_ = false;
                        if (ec)
                          return self->close();
                        self->linger();
                      });
  }

  void read_header() {
    if (server_.draining())
      return close();
    const ProxySettings& s = server_.settings();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(s.max_header_bytes));
    // The limit depends on the path: checked once the header is in, so that a length
    // past it is answered rather than dropped.
    parser_->body_limit(boost::none);
    bool kept_alive = !first_;
    lowest().expires_after(kept_alive ? s.keep_alive_timeout : s.header_timeout);
    first_ = false;
    header_lines_.reset();
    if (buffer_.size() > 0)
      return read_rest_of_header(kept_alive);
    // Until the first byte of a request comes, the connection is idle: one the service
    // may close when it runs out of slots.
    waiting_ = true;
    idle_since.store(
        std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
    stream_.async_read_some(
        buffer_.prepare(first_read_bytes),
        [self = this->shared_from_this(), kept_alive](beast::error_code ec, std::size_t n) {
          self->waiting_ = false;
          self->idle_since.store(0);
          self->buffer_.commit(n);
          if (ec)
            return self->close();
          self->read_rest_of_header(kept_alive);
        });
  }

  // A request has begun: the rest of its header gets the header time-out. The first
  // request's deadline runs on from the connection's start.
  void read_rest_of_header(bool restart_deadline) {
    if (restart_deadline)
      lowest().expires_after(server_.settings().header_timeout);
    parse_header();
  }

  // Beast's header read, with each arriving byte also looked at once for the line faults
  // its parser lets through.
  void parse_header() {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    std::string_view arrived(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (ec && ec != http::error::need_more) {
      // The parser reads a line ended by a bare LF as a bad value; say what it is.
      bool bare = header_lines_.check(arrived, false) == HeaderLineFault::bare_line_feed;
      return on_header(bare ? http::error::bad_line_ending : ec);
    }
    // Until the header is complete, all that has arrived is header; the parser may have
    // taken its first whole lines already.
    bool complete = !ec;
    switch (header_lines_.check(complete ? arrived.substr(0, used) : arrived, complete)) {
      case HeaderLineFault::bare_line_feed:
        return on_header(http::error::bad_line_ending);
      case HeaderLineFault::folded_line:
        return on_header(http::error::bad_obs_fold);
      case HeaderLineFault::none:
        break;
    }
    buffer_.consume(used);
    if (complete)
      return on_header({});
    header_lines_.consumed(used);
    stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, 65536)),
        [self = this->shared_from_this()](beast::error_code read_ec, std::size_t n) {
          if (read_ec == asio::error::eof)
            read_ec = self->buffer_.size() > 0 ? http::error::partial_message
                                               : http::error::end_of_stream;
          if (read_ec)
            return self->on_header(read_ec);
          self->buffer_.commit(n);
          self->parse_header();
        });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      auto refusal = ec == http::error::header_limit
                         ? text_reply(431, "Request Header Fields Too Large")
                         : malformed_request(ec);
      if (!refusal)
        return close();
      return refuse_header(std::move(*refusal));
    }
    if (auto refusal = unframed_request(*parser_))
      return refuse_header(std::move(*refusal));
    busy_ = true;
    started_ = std::chrono::steady_clock::now();
    lowest().expires_never();
    auto& header = parser_->get();
    std::string target(header.target());
    head_ = RequestHead{};
    head_.path = target.substr(0, target.find('?'));
    head_.method = std::string(header.method_string());
    if (auto auth = header.find(http::field::authorization); auth != header.end())
      head_.authorization = std::string(auth->value());
    if (auto type = header.find(http::field::content_type); type != header.end())
      head_.content_type = std::string(type->value());
    std::string forwarded;
    for (auto [it, end] = header.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty())
        forwarded += ",";
      forwarded += std::string(it->value());
    }
    head_.client_address = server_.client_address().of(peer_, forwarded);
    head_.executor = stream_.get_executor();
    head_.loop = loop_;
    keep_alive_ = header.keep_alive();
    if (auto expect = header.find(http::field::expect); expect != header.end())
      expects_continue_ = beast::iequals(expect->value(), "100-continue");
    else
      expects_continue_ = false;

    // A reverse proxy's connections carry many clients: each is held to as many requests
    // at once as it could hold connections of its own.
    if (trusted_) {
      std::string client = client_key(head_.client_address);
      if (!server_.take_request_slot(client)) {
        ServiceReply answer = text_reply(429, "rate limit: too many concurrent requests");
        if (!parser_->is_done())
          return refuse(std::move(answer));
        return write(std::move(answer));
      }
      request_slot_ = std::move(client);
    }

    std::size_t limit = server_.handler().body_limit(head_.path);
    auto length = parser_->content_length();
    if (length && *length > limit)
      return refuse(text_reply(413, "Payload Too Large"));
    parser_->body_limit(limit);
    // The part of the body kept in memory is counted from the header on; a body the
    // budget cannot take is refused before it is read.
    std::size_t in_memory = server_.handler().body_in_memory(head_.path);
    auto share = server_.body_budget().take(
        static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), in_memory)));
    if (!share)
      return refuse(busy_reply());
    parser_->get().body().configure(in_memory, std::move(*share), server_.temp_dir());
    server_.handler().admit(head_, [self = this->shared_from_this()](Admission admission) {
      asio::dispatch(self->stream_.get_executor(),
                     [self, admission = std::move(admission)]() mutable {
                       self->on_admitted(std::move(admission));
                     });
    });
  }

  void on_admitted(Admission admission) {
    if (admission.answer) {
      ServiceReply answer = std::move(*admission.answer);
      answer.account_id = admission.account_id.empty() ? answer.account_id : admission.account_id;
      if (!parser_->is_done())
        return refuse(std::move(answer));
      return write(std::move(answer));
    }
    admission_ = std::move(admission);
    if (expects_continue_ && !parser_->is_done()) {
      lowest().expires_after(server_.settings().idle_timeout);
      return asio::async_write(
          stream_, asio::buffer(continue_line.data(), continue_line.size()),
          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
              self->server_.handler().abandon(self->admission_);
              return self->close();
            }
            self->read_body();
          });
    }
    read_body();
  }

  void read_body() {
    // The body gets the idle time-out; a header arrived in time.
    lowest().expires_after(server_.settings().idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec) {
      server_.handler().abandon(admission_);
      if (ec == http::error::body_limit)
        return refuse(text_reply(413, "Payload Too Large"));
      if (ec == beast::errc::not_enough_memory || ec == beast::errc::io_error)
        return refuse(busy_reply());
      if (auto refusal = malformed_request(ec))
        return refuse(std::move(*refusal));
      return close();
    }
    lowest().expires_never();
    IncomingRequest incoming;
    incoming.head = head_;
    incoming.admission = admission_;
    incoming.body = std::move(parser_->get().body());
    server_.handler().handle(
        std::move(incoming), [self = this->shared_from_this()](ServiceReply reply) {
          asio::dispatch(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
            self->write(std::move(reply));
          });
        });
  }

  // A refusal before the handler has seen the request: logged with what there is of its
  // request line, and nothing of an earlier request on the connection.
  void refuse_header(ServiceReply reply) {
    head_ = RequestHead{};
    head_.method = std::string(parser_->get().method_string());
    head_.path = std::string(parser_->get().target());
    refuse(std::move(reply));
  }

  // Answers, then closes without reading the rest of the request.
  void refuse(ServiceReply reply) {
    if (!busy_) {
      busy_ = true;
      started_ = std::chrono::steady_clock::now();
    }
    keep_alive_ = false;
    lingering_ = true;
    // Nothing more is read into the body: its memory is free for others at once.
    if (parser_)
      parser_->get().body() = RequestBody{};
    write(std::move(reply));
  }

  void write(ServiceReply reply) {
    release_request_slot();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started_)
                  .count();
    log_request(head_.client_address.empty() ? peer_ : head_.client_address,
                head_.method.empty() ? "-" : head_.method, head_.path.empty() ? "-" : head_.path,
                reply.status, ms, reply.account_id);
    response_.emplace();
    response_->version(11);
    response_->result(static_cast<unsigned>(reply.status));
    response_->set(http::field::content_type, reply.content_type);
    response_->set(http::field::server, "hearthkin-proxy");
    if (!reply.www_authenticate.empty())
      response_->set(http::field::www_authenticate, reply.www_authenticate);
    response_->body() = std::move(reply.body);
    response_->keep_alive(keep_alive_ && !server_.draining());
    response_->prepare_payload();
    lowest().expires_after(server_.settings().idle_timeout);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        bool again = !ec && self->response_->keep_alive();
                        self->response_.reset();
                        self->admission_ = Admission{};
                        self->busy_ = false;
                        if (again)
                          return self->read_header();
                        if (!ec && self->lingering_)
                          return self->linger();
                        self->close();
                      });
  }

  void linger() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(linger_time);
    drop_more();
  }

  void drop_more() {
    lowest().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](
                                                         beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ >= linger_bytes)
        return self->close();
      self->drop_more();
    });
  }

  void close() {
    if (closed_)
      return;
    closed_ = true;
    busy_ = false;
    waiting_ = false;
    idle_since.store(0);
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().close();
    // The descriptor is free now, whatever handlers still hold the session.
    release_request_slot();
    release_slot();
  }

  void release_slot() {
    if (slot_released_)
      return;
    slot_released_ = true;
    server_.session_ended(client_, reclaim_asked.exchange(false));
  }

  void release_request_slot() {
    if (request_slot_.empty())
      return;
    server_.release_request_slot(request_slot_);
    request_slot_.clear();
  }

  HttpServer& server_;
  std::string peer_;
  std::string client_;  // what the connection counts under
  bool trusted_;        // a reverse proxy of ours
  std::size_t loop_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<SpooledBody>> parser_;
  HeaderLineCheck header_lines_;
  std::optional<http::response<http::string_body>> response_;
  RequestHead head_;
  Admission admission_;
  std::chrono::steady_clock::time_point started_;
  std::array<char, 16 * 1024> scratch_{};
  std::size_t lingered_ = 0;
  bool first_ = true;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool expects_continue_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  bool waiting_ = false;  // for the first byte of a request
  bool slot_released_ = false;
  std::string request_slot_;  // the forwarded client whose request this is
};

}  // namespace

HttpServer::HttpServer(EventLoops& loops, const ProxySettings& settings, RequestHandler& handler,
                       OnDrain on_drain)
    : loops_(loops),
      settings_(settings),
      handler_(handler),
      on_drain_(std::move(on_drain)),
      client_address_(settings.trusted_proxies),
      body_budget_(settings.body_memory),
      temp_dir_(default_temp_dir()) {
  acceptor_.emplace(loops.loop(0));
  signals_.emplace(loops.loop(0), SIGTERM, SIGINT);
  drain_deadline_.emplace(loops.loop(0));
  accept_pause_.emplace(loops.loop(0));
  report_timer_.emplace(loops.loop(0));
}

HttpServer::~HttpServer() = default;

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
  if (ec)
    return fail("--listen " + settings_.listen_host + ":" + std::to_string(settings_.listen_port) +
                ": " + ec.message());
  return {};
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  return acceptor_->local_endpoint(ec).port();
}

void HttpServer::start() {
  signals_->async_wait([this](beast::error_code ec, int) {
    if (!ec)
      drain();
  });
  accept();
}

bool HttpServer::admit_peer(const std::string& peer) {
  std::string client = client_key(peer);
  bool trusted = client_address_.trusted(peer);
  Refusal refusal = take_slot(client, trusted);
  // Out of slots: the connections idle longest make room, as they are the cheapest to
  // lose; a kept-alive client just connects again when it next calls.
  if (refusal == Refusal::full && reclaim_idle(reclaim_batch) > 0) {
    refusal = take_slot(client, trusted);
    count_refusal(Refusal::none, peer);  // to have the closes told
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
      active >= settings_.max_connections + max_reclaiming)
    return Refusal::full;
  ++per_peer_[client];
  ++active_;
  return Refusal::none;
}

int HttpServer::reclaim_idle(int wanted) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard hold(sessions_mutex_);
    wanted = std::min(wanted, max_reclaiming - reclaiming_);
    if (wanted <= 0)
      return 0;
    live.reserve(sessions_.size());
    for (auto& weak : sessions_) {
      if (auto session = weak.lock())
        live.push_back(std::move(session));
    }
  }
  // Oldest first, as the clients that have waited longest are the least likely to call.
  std::vector<std::pair<std::int64_t, Session*>> idle;
  for (const auto& session : live) {
    std::int64_t since = session->idle_since.load();
    if (since > 0 && !session->reclaim_asked.load())
      idle.emplace_back(since, session.get());
  }
  auto chosen = std::min<std::size_t>(idle.size(), static_cast<std::size_t>(wanted));
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(chosen), idle.end());
  std::vector<Session*> asked;
  {
    // Counted under the lock that a session's end takes, so an ask that settles at once
    // is never settled before it is counted.
    std::lock_guard hold(sessions_mutex_);
    for (std::size_t i = 0; i < chosen; ++i) {
      bool expected = false;
      if (idle[i].second->reclaim_asked.compare_exchange_strong(expected, true)) {
        ++reclaiming_;
        asked.push_back(idle[i].second);
      }
    }
  }
  for (Session* session : asked)
    session->close_if_idle();
  // `live` is let go out here, away from the lock a last owner's end takes.
  return static_cast<int>(asked.size());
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
  if (refusal != Refusal::none)
    last_refused_ = peer;
  if (report_armed_)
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
                     std::to_string(settings_.max_connections_per_client) + " from one client";
  if (!last_refused_.empty())
    line += " (latest from " + log_escaped(last_refused_) + ")";
  line += ", " + std::to_string(reclaimed_.exchange(0)) + " idle closed to make room";
  write_log(line);
  refused_full_ = 0;
  refused_client_cap_ = 0;
  last_refused_.clear();
}

void HttpServer::accept() {
  std::size_t loop = next_loop_++ % loops_.size();
  acceptor_->async_accept(loops_.loop(loop), [this, loop](beast::error_code ec,
                                                          tcp::socket socket) {
    if (ec == asio::error::operation_aborted || draining_)
      return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_memory ||
        ec == asio::error::no_buffer_space) {
      // Out of descriptors: trying again at once would only spin. Connections waiting
      // in the backlog are taken once some have closed.
      accept_pause_->expires_after(std::chrono::milliseconds(100));
      accept_pause_->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !draining_)
          accept();
      });
      return;
    }
    if (!ec) {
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
        auto session =
            std::make_shared<Connection<beast::tcp_stream>>(*this, peer, loop, std::move(socket));
        session_started(session);
        session->run();
      }
    }
    accept();
  });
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
    drain_deadline_->expires_after(settings_.drain_timeout);
    drain_deadline_->async_wait([](beast::error_code ec) {
      if (ec)
        return;
      // Calls still running hold connections, upstream calls and pool jobs that
      // reference one another; ending the process is the one clean way out.
      write_log("drain time-out; stopping");
      std::fflush(stderr);
      ::_exit(0);
    });
    finish_if_drained();
  });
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
}

}  // namespace hearthkin::proxy

/*
 * Sends HTTP/1.1 POSTs to upstream servers over plain TCP or TLS, and keeps finished connections
 * open so later calls can use them again. UpstreamClient::post parses the URL and picks the Pool
 * of the caller's event loop. On that loop's executor it starts an Exchange, which takes a recent
 * idle connection from the host's UpstreamHost or else resolves, connects and handshakes a new
 * one. The Exchange then writes the request, reads past interim answers and hands the answer to
 * `done`. A Pool maps scheme, host and port to an UpstreamHost holding cached addresses, idle
 * connections and the last TLS session. That state is touched only on the pool's own loop thread,
 * so it takes no lock.
 */
#include "proxy/upstream/upstream_client.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <deque>
#include <map>
#include <type_traits>

namespace hearthkin::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// A kept-alive connection is used again only this soon: servers close idle connections
// after a few seconds (5 s is common), and a request sent into a connection the server
// is closing cannot be sent again.
constexpr auto idle_limit = std::chrono::seconds(4);
// Cached addresses older than this are looked up again in connect(). A failed connect also clears
// them, which forces a lookup on the next call.
constexpr auto resolve_again_after = std::chrono::seconds(60);

// One connection plus its idle time and read buffer. The buffer lives as long as the connection,
// and finish keeps a connection only while the buffer is empty, so no leftover bytes reach the
// next exchange.
template <class Stream>
struct Link {
  // Forwards to the stream's constructor: connect() passes (executor) for plain TCP and (executor,
  // ssl context) for TLS.
  template <class... Args>
  explicit Link(Args&&... args) : stream(std::forward<Args>(args)...) {}
  Stream stream;
  // Set by keep_or_close when the link goes idle; start() compares it against idle_limit.
  Clock::time_point idle_since;
  beast::flat_buffer buffer;
};

template <class Stream>
beast::tcp_stream& lowest(Link<Stream>& link) {
  // For a TLS stream this is the tcp_stream under the SSL layer; for a plain stream it is the
  // stream itself. Deadlines, connect, shutdown and close all act on this layer.
  return beast::get_lowest_layer(link.stream);
}

// Whether an idle connection is still open and quiet: a closed one reads as ready.
template <class Stream>
bool still_open(Link<Stream>& link) {
  auto& socket = lowest(link).socket();
  if (!socket.is_open())
    return false;
  // A zero timeout makes poll return at once. An idle connection should have nothing to read, so 0
  // means quiet. Pending data, end of file or an error each make poll return nonzero, and the link
  // is then not used.
  pollfd probe{socket.native_handle(), POLLIN, 0};
  return ::poll(&probe, 1, 0) == 0;
}

// The Beast body of an OutgoingBody: its stored part is read a piece at a time.
struct OutgoingBodyType {
  using value_type = OutgoingBody;
  // prepare_payload sets Content-Length from this, so it must equal the bytes the writer yields.
  static std::uint64_t size(const value_type& body) { return body.size(); }

  // Beast's serializer calls get() again and again; each call returns one buffer and whether more
  // follow. The stages run Head, then Source, then Tail, and an empty head or tail yields nothing.
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    // Example: a 10-byte head, 150 KiB from source and a 5-byte tail. Successive calls return 10
    // bytes, then 64 KiB, 64 KiB and 22 KiB, then the 5-byte tail with more=false, then none. With
    // an empty tail, the call after the last chunk returns none.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (stage_ == Stage::Head) {
        stage_ = Stage::Source;
        if (!body_.head.empty())
          return std::pair{const_buffers_type(body_.head.data(), body_.head.size()), true};
      }
      if (stage_ == Stage::Source) {
        if (body_.source && sent_ < body_.length) {
          // Only the first source read allocates; later calls keep the same 64 KiB buffer.
          chunk_.resize(64 * 1024);
          std::size_t n = body_.source->read_at(body_.offset + sent_, chunk_.data(),
                                                std::min(chunk_.size(), body_.length - sent_));
          // A zero-byte read before `length` bytes have gone out means the stored body came up
          // short. The error ends the write instead of sending a body shorter than its
          // Content-Length.
          if (n == 0) {
            ec = make_error_code(beast::errc::io_error);
            return boost::none;
          }
          sent_ += n;
          return std::pair{const_buffers_type(chunk_.data(), n), true};
        }
        // The source part is finished or absent. The tail is marked as the last buffer because
        // nothing follows it.
        stage_ = Stage::Tail;
        if (!body_.tail.empty())
          return std::pair{const_buffers_type(body_.tail.data(), body_.tail.size()), false};
      }
      return boost::none;
    }

   private:
    enum class Stage { Head, Source, Tail };
    // Refers to request_'s body, which outlives the writer because the writer exists only while
    // request_ is being serialised.
    const value_type& body_;
    Stage stage_ = Stage::Head;
    std::size_t sent_ = 0;
    std::vector<char> chunk_;
  };
};

}  // namespace

// Per-host state within one Pool. Copying is deleted because the struct owns the TLS session and
// the idle connections. std::map keeps element references valid on insert, so an Exchange's host_
// reference stays good until close_idle clears the map.
struct UpstreamHost {
  std::vector<tcp::endpoint> endpoints;
  Clock::time_point resolved_at;
  std::deque<std::unique_ptr<Link<beast::tcp_stream>>> idle_plain;
  std::deque<std::unique_ptr<Link<TlsStream>>> idle_tls;
  // A reference taken with SSL_get1_session, freed when it is replaced or when the host is
  // destroyed. handshake() offers it so the next TLS connection can resume the session.
  SSL_SESSION* session = nullptr;
  UpstreamHost() = default;
  UpstreamHost(const UpstreamHost&) = delete;
  UpstreamHost& operator=(const UpstreamHost&) = delete;
  ~UpstreamHost() {
    if (session != nullptr)
      SSL_SESSION_free(session);
  }
  // Picks, at compile time, the idle list that matches the exchange's stream type, so one Exchange
  // template serves both kinds.
  template <class Stream>
  auto& idle() {
    if constexpr (std::is_same_v<Stream, TlsStream>)
      return idle_tls;
    else
      return idle_plain;
  }
};

// One event loop's connections, used only on that loop's thread.
class UpstreamClient::Pool {
 public:
  Pool(asio::ssl::context& tls) : tls_(tls) {}

  // The key separates TLS from plain and includes the port: https to host h on port 8443 gives
  // "s|h|8443". operator[] creates an empty entry on first use.
  UpstreamHost& host(const ParsedUrl& url) {
    return hosts_[std::string(url.tls ? "s|" : "p|") + url.host + "|" + url.port];
  }
  asio::ssl::context& tls() { return tls_; }
  // Destroying each UpstreamHost closes its idle connections and frees its session. Any Exchange
  // still holding a host_ reference into the map must have finished before this runs.
  void close_idle() { hosts_.clear(); }

 private:
  asio::ssl::context& tls_;
  std::map<std::string, UpstreamHost> hosts_;
};

namespace {

// One request from start to finish. Each pending handler captures shared_from_this(), which keeps
// the object alive until finish calls `done`.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  Exchange(asio::any_io_executor executor, UpstreamClient::Pool& pool, ParsedUrl url,
           UpstreamRequest request, const UpstreamClient::Options& options,
           std::function<void(UpstreamAnswer)> done)
      : executor_(std::move(executor)),
        pool_(pool),
        host_(pool.host(url)),
        url_(std::move(url)),
        timeout_(options.timeout),
        max_bytes_(options.max_answer_bytes),
        done_(std::move(done)) {
    request_.method(http::verb::post);
    request_.target(url_.target);
    request_.version(11);
    request_.set(http::field::host, url_.host_header);
    request_.set(http::field::user_agent, "hearthkin-proxy");
    request_.set(http::field::content_type, request.content_type);
    if (!request.key.empty())
      request_.set(http::field::authorization, "Bearer " + request.key);
    request_.body() = std::move(request.body);
    request_.keep_alive(true);
    // Content-Length comes from OutgoingBodyType::size.
    request_.prepare_payload();
    // One deadline for the whole exchange. Every stage uses it, including the reconnect after a
    // failed write on a reused link, so a retry never extends the total time.
    deadline_ = Clock::now() + timeout_;
  }

  // A kept-alive connection to the host when one is still good, else a new one.
  void start() {
    // Takes the newest idle link first. Links that are too old or no longer quiet are popped and
    // destroyed, which closes them, and the loop moves on to the next one.
    auto& idle = host_.template idle<Stream>();
    while (!idle.empty()) {
      std::unique_ptr<Link<Stream>> link = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - link->idle_since < idle_limit && still_open(*link)) {
        link_ = std::move(link);
        reused_ = true;
        return write();
      }
    }
    connect();
  }

 private:
  // Connecting: the host's addresses, looked up again once they are old, then TCP, then
  // TLS for an https:// upstream.
  void connect() {
    // Clearing reused_ means a failed write on this new connection is not retried, so at most one
    // reconnect happens per exchange.
    reused_ = false;
    if constexpr (std::is_same_v<Stream, TlsStream>)
      link_ = std::make_unique<Link<Stream>>(executor_, pool_.tls());
    else
      link_ = std::make_unique<Link<Stream>>(executor_);
    // The shared deadline bounds the connect and every later operation on the stream.
    lowest(*link_).expires_at(deadline_);
    if (!host_.endpoints.empty() && Clock::now() - host_.resolved_at < resolve_again_after)
      return connect_to(host_.endpoints);
    resolve();
  }

  void resolve() {
    beast::error_code ec;
    // A literal IP address skips the resolver. Bracketed IPv6 hosts arrive here without brackets,
    // so "::1" parses directly.
    auto numeric = asio::ip::make_address(url_.host, ec);
    if (!ec) {
      // parse_upstream_url has already checked that the port is all digits.
      auto port = static_cast<unsigned short>(std::stoi(url_.port));
      host_.endpoints = {tcp::endpoint(numeric, port)};
      host_.resolved_at = Clock::now();
      return connect_to(host_.endpoints);
    }
    // resolver_ is kept as a member so it outlives the pending lookup.
    resolver_.emplace(executor_);
    resolver_->async_resolve(url_.host, url_.port,
                             [self = this->shared_from_this()](beast::error_code ec2,
                                                               tcp::resolver::results_type found) {
                               if (ec2)
                                 return self->finish(UpstreamAnswer::Kind::Unreachable, ec2);
                               self->host_.endpoints.clear();
                               for (const auto& entry : found)
                                 self->host_.endpoints.push_back(entry.endpoint());
                               self->host_.resolved_at = Clock::now();
                               self->connect_to(self->host_.endpoints);
                             });
  }

  void connect_to(std::vector<tcp::endpoint> endpoints) {
    // Tries each endpoint in order until one connects; the error reported is the last one.
    lowest(*link_).async_connect(endpoints, [self = this->shared_from_this()](
                                                beast::error_code ec, const tcp::endpoint&) {
      if (ec) {
        // Look the name up again next time: the address may have moved.
        self->host_.endpoints.clear();
        return self->finish(
            timed_out(ec) ? UpstreamAnswer::Kind::TimedOut : UpstreamAnswer::Kind::Unreachable, ec);
      }
      beast::error_code ignored;
      // Turns off Nagle's algorithm so small request pieces go out without delay. A failure here
      // is ignored and does not end the exchange.
      lowest(*self->link_).socket().set_option(tcp::no_delay(true), ignored);
      self->handshake();
    });
  }

  static bool timed_out(beast::error_code ec) { return ec == beast::error::timeout; }

  void handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SSL* ssl = link_->stream.native_handle();
      // Sends the host name as SNI so servers hosting several names pick the right certificate.
      SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      if (host_.session != nullptr)
        SSL_set_session(ssl, host_.session);
      link_->stream.set_verify_mode(asio::ssl::verify_peer);
      // Besides checking the certificate chain, requires the certificate to match url_.host.
      link_->stream.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      link_->stream.async_handshake(
          asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec)
              return self->finish(timed_out(ec) ? UpstreamAnswer::Kind::TimedOut
                                                : UpstreamAnswer::Kind::Unreachable,
                                  ec);
            self->write();
          });
    } else {
      write();
    }
  }

  // Sending the request, on a new connection or a kept-alive one.
  void write() {
    // Sets the same time point again. A reused link needs this because keep_or_close set its
    // expiry to never when it went idle.
    lowest(*link_).expires_at(deadline_);
    http::async_write(
        link_->stream, request_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t written) {
          if (ec) {
            // Nothing reached the server: a fresh connection may take it.
            if (self->reused_ && written == 0)
              return self->connect();
            return self->finish(
                timed_out(ec) ? UpstreamAnswer::Kind::TimedOut : UpstreamAnswer::Kind::Broken, ec);
          }
          self->read();
        });
  }

  // Reading the answer, past any interim ones.
  void read() {
    // A fresh parser is needed for each message: an interim answer completes one message, and the
    // real answer follows it. Going over body_limit makes the read fail, and the exchange ends as
    // Broken.
    parser_.emplace();
    parser_->body_limit(max_bytes_);
    http::async_read(
        link_->stream, link_->buffer, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec)
            return self->finish(
                timed_out(ec) ? UpstreamAnswer::Kind::TimedOut : UpstreamAnswer::Kind::Broken, ec);
          // Interim answers (100 Continue, 103 Early Hints) come before the real one and
          // are read past; the deadline bounds how many. A switch of protocols was never
          // asked for.
          int status = static_cast<int>(self->parser_->get().result_int());
          if (status == 101)
            return self->finish(UpstreamAnswer::Kind::Broken, {}, "it switched protocols (101)");
          if (status >= 100 && status <= 199)
            return self->read();
          self->finish(UpstreamAnswer::Kind::Answered, {});
        });
  }

  // Finishing: the answer, or what went wrong, to the caller; the connection back to the
  // host's idle ones when it may carry another request, else closed.
  void finish(UpstreamAnswer::Kind kind, beast::error_code ec, const char* detail = nullptr) {
    UpstreamAnswer answer;
    answer.kind = kind;
    bool keep = false;
    if (kind == UpstreamAnswer::Kind::Answered) {
      auto& response = parser_->get();
      answer.status = static_cast<int>(response.result_int());
      answer.body = std::move(response.body());
      if (auto type = response.find(http::field::content_type); type != response.end())
        answer.content_type = std::string(type->value());
      // Keeps the connection only if the server allows keep-alive and nothing beyond this answer
      // was read into the buffer, since leftover bytes would be taken as the start of the next
      // answer.
      keep = response.keep_alive() && link_->buffer.size() == 0;
    } else {
      answer.detail = detail != nullptr ? detail : ec.message();
    }
    if (link_)
      keep_or_close(keep);
    // Moved into a local so the callback, and whatever it captures, is released when this call
    // returns rather than when the Exchange is destroyed.
    auto done = std::move(done_);
    done(std::move(answer));
  }

  // A connection kept leaves its TLS session for the host's next one to resume.
  void keep_or_close(bool keep) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (keep) {
        // SSL_get1_session returns a new reference. The host's previous session is freed before it
        // is replaced.
        if (SSL_SESSION* session = SSL_get1_session(link_->stream.native_handle())) {
          if (host_.session != nullptr)
            SSL_SESSION_free(host_.session);
          host_.session = session;
        }
      }
    }
    auto& idle = host_.template idle<Stream>();
    // Once a host has idle_per_host idle links, further ones are closed instead of kept.
    if (keep && idle.size() < UpstreamClient::idle_per_host) {
      // Clears the old deadline so an idle link is not timed out while it waits; write() sets a
      // new one on reuse.
      lowest(*link_).expires_never();
      link_->idle_since = Clock::now();
      idle.push_back(std::move(link_));
    } else {
      beast::error_code ignored;
      lowest(*link_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest(*link_).close();
    }
  }

  asio::any_io_executor executor_;
  UpstreamClient::Pool& pool_;
  UpstreamHost& host_;
  ParsedUrl url_;
  std::chrono::seconds timeout_;
  std::size_t max_bytes_;
  std::function<void(UpstreamAnswer)> done_;
  Clock::time_point deadline_;
  std::optional<tcp::resolver> resolver_;
  std::unique_ptr<Link<Stream>> link_;
  bool reused_ = false;
  http::request<OutgoingBodyType> request_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

}  // namespace

std::optional<ParsedUrl> parse_upstream_url(const std::string& url) {
  ParsedUrl parsed;
  std::string rest;
  if (url.starts_with("https://")) {
    parsed.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  parsed.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos)
    return std::nullopt;
  // The last colon separates host from port. For a bracketed IPv6 host, the colon is searched for
  // again after the ']' because the address itself contains colons.
  std::size_t colon = authority.rfind(':');
  bool bracketed = authority.front() == '[';
  if (bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    parsed.host = authority.substr(1, close - 1);
    colon = authority.find(':', close);
  } else {
    parsed.host = authority.substr(0, colon);
  }
  parsed.port =
      colon == std::string::npos ? (parsed.tls ? "443" : "80") : authority.substr(colon + 1);
  if (parsed.host.empty() || parsed.port.empty())
    return std::nullopt;
  for (char c : parsed.port) {
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  parsed.host_header = bracketed ? "[" + parsed.host + "]" : parsed.host;
  // A default port (80 for http, 443 for https) is left out of the Host header.
  if (parsed.port != (parsed.tls ? "443" : "80"))
    parsed.host_header += ":" + parsed.port;
  return parsed;
}

// If loading the CAs fails, the result carries the file name and the library's message. An empty
// ca_file means the system's default paths are used.
Result<std::unique_ptr<UpstreamClient>, std::string> UpstreamClient::make(const Options& options) {
  std::unique_ptr<UpstreamClient> client(new UpstreamClient(options));
  beast::error_code ec;
  if (options.ca_file.empty())
    client->tls_.set_default_verify_paths(ec);
  else
    client->tls_.load_verify_file(options.ca_file, ec);
  if (ec)
    return fail("--upstream-ca " + options.ca_file + ": " + ec.message());
  return client;
}

UpstreamClient::UpstreamClient(const Options& options)
    : options_(options), tls_(asio::ssl::context::tls_client) {
  tls_.set_verify_mode(asio::ssl::verify_peer);
  // Turns on OpenSSL's client-side session caching for this context.
  SSL_CTX_set_session_cache_mode(tls_.native_handle(), SSL_SESS_CACHE_CLIENT);
  // Creates at least one pool, so `loop % pools_.size()` in post() never divides by zero when
  // loops is 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options.loops); ++i)
    pools_.push_back(std::make_unique<Pool>(tls_));
}

UpstreamClient::~UpstreamClient() = default;

void UpstreamClient::close_idle() {
  for (auto& pool : pools_)
    pool->close_idle();
}

void UpstreamClient::post(asio::any_io_executor executor, std::size_t loop, UpstreamRequest request,
                          std::function<void(UpstreamAnswer)> done) {
  auto url = parse_upstream_url(request.url);
  // A bad URL is reported at once, on the caller's thread, without going through the executor.
  if (!url) {
    UpstreamAnswer answer;
    answer.kind = UpstreamAnswer::Kind::Unreachable;
    answer.detail = "the upstream address is not usable";
    done(std::move(answer));
    return;
  }
  // Loop indexes beyond the pool count wrap around onto the existing pools.
  Pool& pool = *pools_[loop % pools_.size()];
  // The pool belongs to the loop: start there (at once when already on it).
  asio::dispatch(executor, [this, executor, &pool, url = std::move(*url),
                            request = std::move(request), done = std::move(done)]() mutable {
    if (url.tls) {
      std::make_shared<Exchange<TlsStream>>(executor, pool, std::move(url), std::move(request),
                                            options_, std::move(done))
          ->start();
    } else {
      std::make_shared<Exchange<beast::tcp_stream>>(executor, pool, std::move(url),
                                                    std::move(request), options_, std::move(done))
          ->start();
    }
  });
}

}  // namespace hearthkin::proxy

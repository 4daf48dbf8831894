/*
 * Sends each HTTP/1.1 POST on a connection of its own, over TCP or TLS. post_upstream parses the
 * URL and starts an Exchange whose handlers chain resolve, connect, TLS handshake (https only),
 * write, read and finish. Each handler holds a shared_ptr that keeps the Exchange alive until
 * finish passes the answer to `done`. The request asks the server to close the connection, and
 * finish always shuts the socket down, so no connection outlives its call.
 */
#include "proxy/upstream_client.h"

#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <type_traits>

namespace hearthkin::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  // stream_args go to the stream's constructor: post_upstream passes (executor) for plain TCP and
  // (executor, tls) for TLS.
  template <class... StreamArgs>
  Exchange(asio::any_io_executor executor, ParsedUrl url, UpstreamRequest request,
           std::chrono::seconds timeout, std::size_t max_bytes,
           std::function<void(UpstreamAnswer)> done, StreamArgs&&... stream_args)
      : resolver_(executor),
        stream_(std::forward<StreamArgs>(stream_args)...),
        url_(std::move(url)),
        timeout_(timeout),
        done_(std::move(done)) {
    request_.method(http::verb::post);
    request_.target(url_.target);
    request_.version(11);
    request_.set(http::field::host, url_.host);
    request_.set(http::field::user_agent, "hearthkin-proxy");
    request_.set(http::field::content_type, request.content_type);
    if (!request.key.empty())
      request_.set(http::field::authorization, "Bearer " + request.key);
    // Asks the server to close the connection, matching finish, which closes the socket after this
    // one exchange.
    request_.set(http::field::connection, "close");
    request_.body() = std::move(request.body);
    request_.prepare_payload();
    // An answer body larger than max_bytes fails the read, and the exchange ends as Broken.
    parser_.body_limit(max_bytes);
  }

  void start() {
    // The timer is set once here, so connect, handshake, write and read together must finish
    // within `timeout`, after which they fail with beast::error::timeout.
    lowest().expires_after(timeout_);
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec)
            return self->finish(UpstreamAnswer::Kind::Unreachable, ec);
          // `found` may hold several addresses, which are tried in order until one connects.
          self->lowest().async_connect(found, [self](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2)
              return self->finish(self->timed_out(ec2) ? UpstreamAnswer::Kind::TimedOut
                                                       : UpstreamAnswer::Kind::Unreachable,
                                  ec2);
            self->handshake();
          });
        });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  static bool timed_out(beast::error_code ec) { return ec == beast::error::timeout; }

  void handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Sends the host name as SNI so the server can present the matching certificate.
      SSL_set_tlsext_host_name(stream_.native_handle(), url_.host.c_str());
      stream_.set_verify_mode(asio::ssl::verify_peer);
      // Requires the certificate to name url_.host, on top of the chain check.
      stream_.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      stream_.async_handshake(
          asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec)
              return self->finish(self->timed_out(ec) ? UpstreamAnswer::Kind::TimedOut
                                                      : UpstreamAnswer::Kind::Unreachable,
                                  ec);
            self->write();
          });
    } else {
      write();
    }
  }

  void write() {
    http::async_write(
        stream_, request_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec)
            return self->finish(
                self->timed_out(ec) ? UpstreamAnswer::Kind::TimedOut : UpstreamAnswer::Kind::Broken,
                ec);
          self->read();
        });
  }

  void read() {
    http::async_read(stream_, buffer_, parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec)
                         return self->finish(self->timed_out(ec) ? UpstreamAnswer::Kind::TimedOut
                                                                 : UpstreamAnswer::Kind::Broken,
                                             ec);
                       self->finish(UpstreamAnswer::Kind::Answered, {});
                     });
  }

  // Fills the answer from the parsed response or from the error, then closes the connection
  // whatever the outcome. A shutdown error is ignored because the socket is closed regardless.
  void finish(UpstreamAnswer::Kind kind, beast::error_code ec) {
    UpstreamAnswer answer;
    answer.kind = kind;
    if (kind == UpstreamAnswer::Kind::Answered) {
      auto& response = parser_.get();
      answer.status = static_cast<int>(response.result_int());
      answer.body = std::move(response.body());
      if (auto type = response.find(http::field::content_type); type != response.end())
        answer.content_type = std::string(type->value());
    } else {
      answer.detail = ec.message();
    }
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
    // Moved into a local so the callback's captures are released when this call returns.
    auto done = std::move(done_);
    done(std::move(answer));
  }

  tcp::resolver resolver_;
  Stream stream_;
  ParsedUrl url_;
  std::chrono::seconds timeout_;
  std::function<void(UpstreamAnswer)> done_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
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
  // again after the ']'.
  std::size_t colon = authority.rfind(':');
  if (authority.front() == '[') {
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
  return parsed;
}

// A bad URL calls `done` at once on the caller's thread; otherwise the work starts here and its
// handlers run on `executor`.
void post_upstream(asio::any_io_executor executor, asio::ssl::context& tls, UpstreamRequest request,
                   std::chrono::seconds timeout, std::size_t max_answer_bytes,
                   std::function<void(UpstreamAnswer)> done) {
  auto url = parse_upstream_url(request.url);
  if (!url) {
    UpstreamAnswer answer;
    answer.kind = UpstreamAnswer::Kind::Unreachable;
    answer.detail = "the upstream address is not usable";
    done(std::move(answer));
    return;
  }
  if (url->tls) {
    auto exchange =
        std::make_shared<Exchange<TlsStream>>(executor, *url, std::move(request), timeout,
                                              max_answer_bytes, std::move(done), executor, tls);
    exchange->start();
  } else {
    auto exchange = std::make_shared<Exchange<beast::tcp_stream>>(
        executor, *url, std::move(request), timeout, max_answer_bytes, std::move(done), executor);
    exchange->start();
  }
}

}  // namespace hearthkin::proxy

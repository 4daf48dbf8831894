/*
 * Serves one fixed chat-completion JSON reply over HTTP or HTTPS on loopback, from a pool of
 * threads that share one io_context. The acceptor re-arms itself after every accept, and each
 * accepted socket gets its own strand and a Session that owns the stream and its buffers. A
 * Session stays alive through the shared_ptr captured by each pending handler, and is freed once
 * an error or a closed connection leaves no handler waiting. Destruction stops the io_context and
 * joins the threads.
 */
#include "fake_upstream.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "thread_priority.h"

namespace hearthkin::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const char* const kReply =
    R"({"id":"bench","object":"chat.completion","created":0,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"はい、元気です。"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})";

// One connection: read a request, answer it, and wait for the next one on the same socket.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  // Plain sockets go straight to reading; TLS sessions first complete a server handshake, which
  // has 30 s before the stream times out.
  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec)
                                  self->read();
                              });
    }
  }

 private:
  // Clearing request_ lets the parser start a fresh message on a reused connection, while buffer_
  // keeps any bytes already read past the previous request.
  void read() {
    request_ = {};
    // Kept-alive connections of an idle proxy may wait long between calls.
    beast::get_lowest_layer(stream_).expires_never();
    http::async_read(stream_, buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec)
                         self->answer();
                     });
  }

  // Any method but POST gets 405, still with the same JSON body, and every path and body gets the
  // same reply. The connection stays open only when the request asked for it, and read is re-armed
  // only then.
  void answer() {
    response_ = {};
    response_.result(request_.method() == http::verb::post ? http::status::ok
                                                           : http::status::method_not_allowed);
    response_.version(11);
    response_.set(http::field::content_type, "application/json");
    response_.keep_alive(request_.keep_alive());
    response_.body() = kReply;
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (!ec && self->response_.keep_alive())
                          self->read();
                      });
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

FakeUpstream::FakeUpstream() : acceptor_(io_) {}

Result<std::unique_ptr<FakeUpstream>, std::string> FakeUpstream::start(int threads,
                                                                       std::optional<Tls> tls) {
  std::unique_ptr<FakeUpstream> upstream(new FakeUpstream());
  beast::error_code ec;
  if (tls) {
    upstream->tls_.emplace(asio::ssl::context::tls_server);
    upstream->tls_->use_certificate_chain_file(tls->certificate_file, ec);
    if (!ec)
      upstream->tls_->use_private_key_file(tls->key_file, asio::ssl::context::pem, ec);
    if (ec)
      return fail("fake upstream: " + ec.message());
  }
  // Port 0 lets the system pick a free port, which is read back after listen.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  upstream->acceptor_.open(endpoint.protocol(), ec);
  if (!ec)
    upstream->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    upstream->acceptor_.bind(endpoint, ec);
  if (!ec)
    upstream->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("fake upstream: " + ec.message());
  upstream->port_ = upstream->acceptor_.local_endpoint().port();
  upstream->accept();
  // At least one thread runs the loop, even when threads is zero or negative.
  for (int i = 0; i < std::max(1, threads); ++i)
    upstream->threads_.emplace_back([io = &upstream->io_]() {
      raise_thread_priority();
      io->run();
    });
  return upstream;
}

FakeUpstream::~FakeUpstream() {
  io_.stop();
  for (auto& thread : threads_)
    thread.join();
}

void FakeUpstream::accept() {
  // A strand per connection keeps one session's handlers from running at once on several pool
  // threads. A failed accept is dropped, and accepting goes on.
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      if (tls_) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), *tls_)
            ->start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(std::move(socket))->start();
      }
    }
    accept();
  });
}

}  // namespace hearthkin::bench

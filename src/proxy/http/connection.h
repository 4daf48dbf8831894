#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/core/address_block.h"
#include "proxy/core/service_reply.h"
#include "proxy/http/chunk_lines.h"
#include "proxy/http/header_lines.h"
#include "proxy/http/http_server.h"
#include "proxy/http/request_body.h"
#include "proxy/http/request_handler.h"

namespace hearthkin::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class HttpServer::Session {
 public:
  // How long a connection must have waited before it may be closed for a newcomer: long
  // enough that one just connected, or a client between two requests, keeps its slot.
  static constexpr std::chrono::seconds least_idle{1};

  virtual ~Session() = default;
  // Closes the connection unless a request is under way on it; from any thread.
  virtual void stop_if_idle() = 0;
  // Closes the connection if it has still waited at least `least_idle`, and has no request
  // in hand, and settles the ask either way; from any thread.
  virtual void close_if_idle() = 0;
  // What the connection counts under (client_key of its peer).
  virtual const std::string& client() const = 0;

  // Since when the connection has waited (steady clock ticks): for its TLS handshake, for
  // a request, or for the rest of a request's header since its first byte; 0 while it is
  // doing anything else. Read from other loops to pick whom to close for a newcomer.
  std::atomic<std::int64_t> idle_since{0};
  // Set while a close for a newcomer is asked and not yet settled.
  std::atomic<bool> reclaim_asked{false};
};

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
        switch (body_.append({static_cast<const char*>(piece.data()), piece.size()})) {
          case RequestBody::Trouble::None:
            break;
          case RequestBody::Trouble::OverBudget:
            ec = make_error_code(beast::errc::not_enough_memory);
            return taken;
          case RequestBody::Trouble::StorageFull:
            ec = make_error_code(beast::errc::no_space_on_device);
            return taken;
          case RequestBody::Trouble::StorageFailed:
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

inline ServiceReply bad_request(std::string_view why) {
  return text_reply(400, "Bad Request: " + std::string(why));
}

// A request the parser could not read is answered, and its connection closed, since
// where the next request would begin is unknown. None for a connection that ended or
// was too slow: there is no one to answer.
inline std::optional<ServiceReply> malformed_request(beast::error_code ec) {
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

// One client connection, plain or TLS, served wholly on its event loop, request after
// request. Its phases are defined a file each, and instantiated there for both streams:
// connection_accept.cpp (TLS detection and handshake, the slots), connection_header.cpp
// (reading the header), connection_body.cpp (admission and the body),
// connection_answer.cpp (answering, refusing, lingering, keep-alive, closing).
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

  void run();
  void stop_if_idle() override;
  void close_if_idle() override;
  const std::string& client() const override { return client_; }

 private:
  // What the connection waits for while it may be closed for a newcomer.
  enum class Wait { nothing, handshake, request, rest_of_header };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  // Starts a wait, from now; `Wait::nothing` ends it.
  void wait_for(Wait what);

  // Accepting.
  void handshake();
  void refuse_plain_http();
  void release_slot();
  void release_request_slot();

  // The header.
  void read_header();
  bool begin_request();
  void read_rest_of_header(bool restart_deadline);
  void parse_header();
  void on_header(beast::error_code ec);

  // Admission and the body.
  void admit();
  void on_admitted(Admission admission);
  bool count_file(const Admission& admission);
  void read_body();
  void parse_body();
  void watch_body();
  void on_body(beast::error_code ec);
  void refuse_admitted(ServiceReply reply);

  // The answer.
  void refuse_header(ServiceReply reply);
  void refuse(ServiceReply reply);
  void write(ServiceReply reply);
  void end_request();
  void linger();
  void drop_more();
  void close();

  HttpServer& server_;
  std::string peer_;
  std::string client_;  // what the connection counts under
  bool trusted_;        // a reverse proxy of ours
  std::size_t loop_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<SpooledBody>> parser_;
  HeaderLineCheck header_lines_;
  ChunkLineCheck chunk_lines_;
  std::optional<http::response<http::string_body>> response_;
  RequestHead head_;
  Admission admission_;
  std::chrono::steady_clock::time_point started_;
  // The body's time-out, between reads: since when nothing of it has come.
  std::optional<asio::steady_timer> body_timer_;
  std::chrono::steady_clock::time_point body_read_at_{};
  bool reading_body_ = false;
  bool body_timed_out_ = false;
  std::array<char, 16 * 1024> scratch_{};
  std::size_t lingered_ = 0;
  bool first_ = true;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool expects_continue_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  Wait wait_ = Wait::nothing;
  bool under_way_ = false;  // from a request's first byte to the end of its answer
  bool slot_released_ = false;
  std::string request_slot_;  // the forwarded client whose request this is
};

}  // namespace hearthkin::proxy

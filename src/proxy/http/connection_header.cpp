// Reading a request's header: the wait for its first byte, the header time-out, the line
// faults Beast's parser lets through, and the head the handler is shown.
#include <algorithm>

#include "proxy/http/connection.h"

namespace hearthkin::proxy {
namespace {

// What the first read of a request takes: it only tells that the request has begun.
constexpr std::size_t first_read_bytes = 4096;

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

}  // namespace

template <class Stream>
void Connection<Stream>::read_header() {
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
  if (buffer_.size() > 0) {
    wait_for(Wait::rest_of_header);
    return read_rest_of_header(kept_alive);
  }
  // Until the first byte of a request comes, the connection is idle: one the service
  // may close when it runs out of slots.
  wait_for(Wait::request);
  stream_.async_read_some(
      buffer_.prepare(first_read_bytes),
      [self = this->shared_from_this(), kept_alive](beast::error_code ec, std::size_t n) {
        if (self->closed_)
          return;
        self->buffer_.commit(n);
        // Ended, timed out, or cancelled with nothing read to make room.
        if (ec)
          return self->close();
        // A request has begun: it is not cut for a newcomer, and its header now has a
        // second to come before the connection counts as idle again.
        if (self->reclaim_asked.exchange(false))
          self->server_.reclaim_declined();
        self->wait_for(Wait::rest_of_header);
        self->read_rest_of_header(kept_alive);
      });
}

// A request has begun: the rest of its header gets the header time-out. The first
// request's deadline runs on from the connection's start.
template <class Stream>
void Connection<Stream>::read_rest_of_header(bool restart_deadline) {
  if (restart_deadline)
    lowest().expires_after(server_.settings().header_timeout);
  parse_header();
}

// Beast's header read, with each arriving byte also looked at once for the line faults
// its parser lets through.
template <class Stream>
void Connection<Stream>::parse_header() {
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
        if (self->closed_)
          return;
        if (read_ec == asio::error::eof)
          read_ec =
              self->buffer_.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
        if (read_ec)
          return self->on_header(read_ec);
        self->buffer_.commit(n);
        self->parse_header();
      });
}

template <class Stream>
void Connection<Stream>::on_header(beast::error_code ec) {
  wait_for(Wait::nothing);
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
  admit();
}

// What the server and the other phases call, for both streams.
template void Connection<PlainStream>::read_header();
template void Connection<TlsStream>::read_header();

}  // namespace hearthkin::proxy

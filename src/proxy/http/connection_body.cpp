// Admission and the body: the request slot of a client behind a reverse proxy, the body's
// limit and memory, the handler's word on the header, 100 Continue, and the body's read.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "proxy/http/connection.h"

namespace hearthkin::proxy {
namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// A chunk line fault, as the parser's error for it.
http::error chunk_line_error(ChunkLineFault fault) {
  switch (fault) {
    case ChunkLineFault::bad_line_ending:
      return http::error::bad_line_ending;
    case ChunkLineFault::control_in_chunk:
      return http::error::bad_chunk_extension;
    case ChunkLineFault::control_in_trailer:
      return http::error::bad_value;
    case ChunkLineFault::folded_line:
      return http::error::bad_obs_fold;
    case ChunkLineFault::too_long:
      return http::error::header_limit;
    case ChunkLineFault::none:
    case ChunkLineFault::bad_chunk:
      break;
  }
  return http::error::bad_chunk;
}

}  // namespace

template <class Stream>
void Connection<Stream>::admit() {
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

template <class Stream>
void Connection<Stream>::on_admitted(Admission admission) {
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
    return asio::async_write(stream_, asio::buffer(continue_line.data(), continue_line.size()),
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

template <class Stream>
void Connection<Stream>::read_body() {
  // The body gets the idle time-out; a header arrived in time.
  lowest().expires_after(server_.settings().idle_timeout);
  parser_->eager(true);
  parse_body();
}

// Beast's body read, with a chunked body's own lines also looked at, each byte once, for
// the faults its parser lets through, before the parser takes them.
template <class Stream>
void Connection<Stream>::parse_body() {
  if (parser_->is_done())
    return on_body({});
  if (buffer_.size() > 0) {
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (parser_->chunked()) {
      if (ChunkLineFault fault = chunk_lines_.check(held); fault != ChunkLineFault::none)
        return on_body(chunk_line_error(fault));
    }
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    chunk_lines_.consumed(used);
    if (ec && ec != http::error::need_more)
      return on_body(ec);
    if (!ec && used > 0)
      return parse_body();
  }
  stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec == asio::error::eof)
                              ec = http::error::partial_message;
                            if (ec)
                              return self->on_body(ec);
                            self->buffer_.commit(n);
                            self->parse_body();
                          });
}

template <class Stream>
void Connection<Stream>::on_body(beast::error_code ec) {
  if (ec) {
    server_.handler().abandon(admission_);
    if (ec == http::error::body_limit)
      return refuse(text_reply(413, "Payload Too Large"));
    if (ec == http::error::header_limit)
      return refuse(text_reply(431, "Request Header Fields Too Large"));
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

// What the other phases call, for both streams.
template void Connection<PlainStream>::admit();
template void Connection<TlsStream>::admit();

}  // namespace hearthkin::proxy

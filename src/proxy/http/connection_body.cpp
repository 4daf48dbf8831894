// Admission and the body: the request slot of a client behind a reverse proxy, the body's
// limit, memory and temporary file, the handler's word on the header, 100 Continue, and
// the body's read with its time-out between reads.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>

#include "proxy/core/log_line.h"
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

ServiceReply storage_full_reply() {
  return text_reply(503, "the service's temporary storage is full; try again later");
}
ServiceReply storage_failed_reply() {
  return text_reply(503, "the service's temporary storage failed; try again later");
}
ServiceReply body_timeout_reply() {
  return text_reply(408, "Request Timeout: the request body stopped arriving");
}

// One line for each body refused for its temporary file, with who sent it, so that a
// full or failing folder is seen at once.
void log_storage_refusal(const std::string& failure, const BodyBudget& budget,
                         const std::string& client, const std::string& account_id) {
  write_log("temporary storage: " + failure + " (upload files hold " +
            std::to_string(budget.held()) + " of " + std::to_string(budget.limit()) +
            " bytes, --body-disk); refused the body of " + client + ", account " +
            (account_id.empty() ? "-" : account_id));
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
  // The buffer of the part of the body kept in memory is counted from the header on; a
  // body the budget cannot take is refused before it is read.
  std::size_t in_memory = server_.handler().body_in_memory(head_.path);
  auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(0), in_memory));
  auto share = server_.body_budget().take(RequestBody::memory_for(expected));
  if (!share)
    return refuse(busy_reply());
  parser_->get().body().configure(in_memory, expected, std::move(*share), server_.temp_dir());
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
  if (!count_file(admission_))
    return;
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

// A body that may outgrow its part in memory has its file counted in the disk budget:
// a length the header announced at once, before the body is read (and after admission,
// so that the refusal names the account); a chunked body as it arrives. False when
// refused.
template <class Stream>
bool Connection<Stream>::count_file(const Admission& admission) {
  std::size_t limit = server_.handler().body_limit(head_.path);
  std::size_t in_memory = server_.handler().body_in_memory(head_.path);
  auto length = parser_->content_length();
  if (in_memory >= limit || (length && *length <= in_memory))
    return true;
  BodyBudget& budget = server_.spill_budget();
  auto share = budget.take(length ? RequestBody::disk_for(static_cast<std::size_t>(*length)) : 0);
  if (!share) {
    log_storage_refusal("the temporary file of a body of " + std::to_string(length.value_or(0)) +
                            " bytes would pass the budget",
                        budget, head_.client_address, admission.account_id);
    refuse_admitted(storage_full_reply());
    return false;
  }
  parser_->get().body().count_file_in(std::move(*share));
  return true;
}

template <class Stream>
void Connection<Stream>::read_body() {
  // The body's time-out runs from each read, not from the header: a slow upload that
  // keeps coming is read to its end, one that stops is answered 408.
  lowest().expires_never();
  parser_->eager(true);
  reading_body_ = true;
  body_timed_out_ = false;
  body_read_at_ = std::chrono::steady_clock::now();
  watch_body();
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
                            self->body_read_at_ = std::chrono::steady_clock::now();
                            if (ec && self->body_timed_out_)
                              ec = beast::error::timeout;
                            else if (ec == asio::error::eof)
                              ec = http::error::partial_message;
                            if (ec)
                              return self->on_body(ec);
                            self->buffer_.commit(n);
                            self->parse_body();
                          });
}

// Wakes when the time-out would have passed since the last read: sooner reads move it on.
template <class Stream>
void Connection<Stream>::watch_body() {
  if (!body_timer_)
    body_timer_.emplace(stream_.get_executor());
  auto timeout = server_.settings().idle_timeout;
  body_timer_->expires_at(body_read_at_ + timeout);
  body_timer_->async_wait([weak = this->weak_from_this(), timeout](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->reading_body_)
      return;
    if (std::chrono::steady_clock::now() - self->body_read_at_ < timeout)
      return self->watch_body();
    self->body_timed_out_ = true;
    // The read ends aborted; the connection stays open for the answer.
    self->lowest().cancel();
  });
}

template <class Stream>
void Connection<Stream>::on_body(beast::error_code ec) {
  reading_body_ = false;
  if (body_timer_)
    body_timer_->cancel();
  if (ec) {
    if (ec == http::error::body_limit)
      return refuse_admitted(text_reply(413, "Payload Too Large"));
    if (ec == http::error::header_limit)
      return refuse_admitted(text_reply(431, "Request Header Fields Too Large"));
    if (ec == beast::error::timeout)
      return refuse_admitted(body_timeout_reply());
    if (ec == beast::errc::not_enough_memory)
      return refuse_admitted(busy_reply());
    if (ec == beast::errc::no_space_on_device || ec == beast::errc::io_error) {
      // Logged once the body's own file is gone: the line shows what the others hold.
      std::string failure = parser_->get().body().failure();
      parser_->get().body() = RequestBody{};
      log_storage_refusal(failure, server_.spill_budget(), head_.client_address,
                          admission_.account_id);
      return refuse_admitted(ec == beast::errc::io_error ? storage_failed_reply()
                                                         : storage_full_reply());
    }
    if (auto refusal = malformed_request(ec))
      return refuse_admitted(std::move(*refusal));
    server_.handler().abandon(admission_);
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

// A request admitted and then refused for its body: what its admission counted is given
// back before the answer goes, so that a retry finds it back, and the answer names the
// account.
template <class Stream>
void Connection<Stream>::refuse_admitted(ServiceReply reply) {
  // The body's memory and file are free for others at once.
  parser_->get().body() = RequestBody{};
  reply.account_id = admission_.account_id;
  server_.handler().abandon(
      admission_, [self = this->shared_from_this(), reply = std::move(reply)]() mutable {
        asio::dispatch(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
          self->refuse(std::move(reply));
        });
      });
}

// What the other phases call, for both streams.
template void Connection<PlainStream>::admit();
template void Connection<TlsStream>::admit();

}  // namespace hearthkin::proxy

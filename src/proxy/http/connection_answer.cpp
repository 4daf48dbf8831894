// Answering: the request's log line and response, refusals that close the connection,
// the linger after them, keep-alive into the next request, and the close.
#include <boost/beast/http.hpp>

#include "proxy/http/connection.h"
#include "proxy/http/request_log.h"

namespace hearthkin::proxy {
namespace {

// After a refusal the connection is closed; what the client still sends meanwhile is
// read and dropped for a moment, so that our answer is not lost to a reset.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;

}  // namespace

// A refusal before the handler has seen the request: logged with what there is of its
// request line, and nothing of an earlier request on the connection.
template <class Stream>
void Connection<Stream>::refuse_header(ServiceReply reply) {
  head_ = RequestHead{};
  head_.method = std::string(parser_->get().method_string());
  head_.path = std::string(parser_->get().target());
  refuse(std::move(reply));
}

// Answers, then closes without reading the rest of the request.
template <class Stream>
void Connection<Stream>::refuse(ServiceReply reply) {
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

template <class Stream>
void Connection<Stream>::write(ServiceReply reply) {
  release_request_slot();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started_)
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
                      self->end_request();
                      if (again)
                        return self->read_header();
                      if (!ec && self->lingering_)
                        return self->linger();
                      self->close();
                    });
}

template <class Stream>
void Connection<Stream>::end_request() {
  if (!under_way_)
    return;
  under_way_ = false;
  server_.request_ended();
}

template <class Stream>
void Connection<Stream>::linger() {
  beast::error_code ignored;
  lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest().expires_after(linger_time);
  drop_more();
}

template <class Stream>
void Connection<Stream>::drop_more() {
  lowest().async_read_some(asio::buffer(scratch_),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->lingered_ += n;
                             if (ec || self->lingered_ >= linger_bytes)
                               return self->close();
                             self->drop_more();
                           });
}

template <class Stream>
void Connection<Stream>::close() {
  if (closed_)
    return;
  closed_ = true;
  busy_ = false;
  wait_for(Wait::nothing);
  beast::error_code ignored;
  lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest().close();
  // The descriptor is free now, whatever handlers still hold the session.
  end_request();
  release_request_slot();
  release_slot();
}

// What the other phases call, for both streams.
template void Connection<PlainStream>::refuse_header(ServiceReply);
template void Connection<TlsStream>::refuse_header(ServiceReply);
template void Connection<PlainStream>::refuse(ServiceReply);
template void Connection<TlsStream>::refuse(ServiceReply);
template void Connection<PlainStream>::write(ServiceReply);
template void Connection<TlsStream>::write(ServiceReply);
template void Connection<PlainStream>::linger();
template void Connection<TlsStream>::linger();
template void Connection<PlainStream>::close();
template void Connection<TlsStream>::close();

}  // namespace hearthkin::proxy

// Accepting: telling TLS from plain HTTP on the TLS port, the handshake, and the
// connection's slots in the server's counts.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include <algorithm>
#include <type_traits>

#include "proxy/http/connection.h"
#include "proxy/http/request_log.h"

namespace hearthkin::proxy {
namespace {

// What a client speaking plain HTTP to the TLS port is told, in plain HTTP, as nginx does.
constexpr std::string_view plain_http_refusal =
    "HTTP/1.1 400 Bad Request\r\nServer: hearthkin-proxy\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 41\r\nConnection: close\r\n"
    "\r\nplain HTTP request was sent to HTTPS port";

}  // namespace

template <class Stream>
void Connection<Stream>::run() {
  asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()]() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Until its handshake is done, a connection is as closable as one that has sent
      // nothing: no request of it can be under way.
      self->wait_for(Wait::handshake);
      self->lowest().expires_after(self->server_.settings().header_timeout);
      beast::async_detect_ssl(self->lowest(), self->buffer_,
                              [self](beast::error_code ec, bool tls) {
                                if (self->closed_)
                                  return;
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

// With the bytes that told TLS apart already read.
template <class Stream>
void Connection<Stream>::handshake() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Boost 1.81 checks this handler against the unbuffered handshake's signature, so it
    // takes both; it is called with the count of buffered bytes the handshake used.
    stream_.async_handshake(
        asio::ssl::stream_base::server, buffer_.data(),
        [self = this->shared_from_this()](beast::error_code ec, auto... used) -> void {
          if (self->closed_)
            return;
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
template <class Stream>
void Connection<Stream>::refuse_plain_http() {
  auto first = buffer_.size() > 0 ? *static_cast<const char*>(buffer_.data().data()) : '\0';
  if (first < 'A' || first > 'Z')
    return close();
  wait_for(Wait::nothing);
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

template <class Stream>
void Connection<Stream>::stop_if_idle() {
  asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()]() {
    if (!self->under_way_)
      self->close();
  });
}

template <class Stream>
void Connection<Stream>::wait_for(Wait what) {
  wait_ = what;
  idle_since.store(
      what == Wait::nothing
          ? 0
          : std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
}

// Decided on the loop, where the connection's state is: by now it may have a request in
// hand, or have begun one too recently to be cut.
template <class Stream>
void Connection<Stream>::close_if_idle() {
  asio::post(stream_.get_executor(), [self = this->shared_from_this()]() {
    if (!self->reclaim_asked.load())
      return;  // closed meanwhile, which settled it
    std::int64_t since = self->idle_since.load();
    auto waited = std::chrono::steady_clock::duration(
        std::chrono::steady_clock::now().time_since_epoch().count() - since);
    if (!self->closed_ && since > 0 && waited >= least_idle) {
      switch (self->wait_) {
        case Wait::handshake:
        case Wait::rest_of_header:
          return self->close();
        case Wait::request:
          // The read of a request's first byte may have completed without its handler
          // having run: cancelled, that handler tells which (see read_header).
          self->lowest().cancel();
          return;
        case Wait::nothing:
          break;
      }
    }
    if (self->reclaim_asked.exchange(false))
      self->server_.reclaim_declined();
  });
}

template <class Stream>
void Connection<Stream>::release_slot() {
  if (slot_released_)
    return;
  slot_released_ = true;
  server_.session_ended(client_, reclaim_asked.exchange(false));
}

template <class Stream>
void Connection<Stream>::release_request_slot() {
  if (request_slot_.empty())
    return;
  server_.release_request_slot(request_slot_);
  request_slot_.clear();
}

// What the server and the other phases call, for both streams.
template void Connection<PlainStream>::run();
template void Connection<TlsStream>::run();
template void Connection<PlainStream>::stop_if_idle();
template void Connection<TlsStream>::stop_if_idle();
template void Connection<PlainStream>::close_if_idle();
template void Connection<TlsStream>::close_if_idle();
template void Connection<PlainStream>::wait_for(Wait);
template void Connection<TlsStream>::wait_for(Wait);
template void Connection<PlainStream>::release_slot();
template void Connection<TlsStream>::release_slot();
template void Connection<PlainStream>::release_request_slot();
template void Connection<TlsStream>::release_request_slot();

}  // namespace hearthkin::proxy

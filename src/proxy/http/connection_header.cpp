// Reading a request's header: the wait for its first byte, the header time-out, the line
// faults Beast's parser lets through, and the head the handler is shown.
#include <algorithm>

#include <stdexcept>

#include "proxy/http/connection.h"

namespace hearthkin::proxy {
namespace {

// What the first read of a request takes: it only tells that the request has begun.
constexpr std::size_t first_read_bytes = 4096;

bool unreserved_or_sub_delim(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 9110: host [ ":" port ], the host a name (of unreserved characters, sub-delims and
// %-escapes), an IPv4 address or a bracketed IP literal. Anything else (a space, a list,
// user information) makes the authority of the request unclear.
bool valid_host(std::string_view value) {
  std::size_t at = 0;
  if (!value.empty() && value[0] == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1)
      return false;
    for (char c : value.substr(1, close - 1)) {
      if (!unreserved_or_sub_delim(c) && c != ':')
        return false;
    }
    at = close + 1;
  } else {
    for (; at < value.size() && value[at] != ':'; ++at) {
      if (value[at] == '%') {
        if (at + 2 >= value.size() || !hex_digit(value[at + 1]) || !hex_digit(value[at + 2]))
          return false;
        at += 2;
      } else if (!unreserved_or_sub_delim(value[at])) {
        return false;
      }
    }
  }
  if (at == value.size())
    return true;
  if (value[at] != ':')
    return false;
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(at) + 1, value.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A request target in absolute form ("http://host/path?query"), which a server must take
// as well as the usual "/path?query": its authority, and the rest from the path on.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view rest;
};

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view after = target.substr(scheme.size());
      std::size_t end = std::min(after.find('/'), after.find('?'));
      if (end == std::string_view::npos)
        end = after.size();
      return AbsoluteTarget{after.substr(0, end), after.substr(end)};
    }
  }
  return std::nullopt;
}

// The path a request is routed by; a target in absolute form has "/" for an empty path.
std::string request_path(std::string_view target) {
  if (auto absolute = absolute_target(target))
    target = absolute->rest;
  std::string path(target.substr(0, target.find('?')));
  return path.empty() ? "/" : path;
}

// Whether the Transfer-Encoding lines name no coding but chunked, the one this server decodes.
bool only_chunked(const http::request_parser<SpooledBody>::value_type& header) {
  for (auto [it, end] = header.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      std::size_t comma = std::min(list.find(','), list.size());
      std::string_view coding = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty() && !beast::iequals(coding, "chunked"))
        return false;
    }
  }
  return true;
}

// RFC 9112: a request must have exactly one Host, of a valid value, HTTP/1.0 may leave it
// out; an absolute-form target's authority stands in for it. A Transfer-Encoding in
// HTTP/1.0, or one that does not end in chunked, leaves the body's length unknown; one
// with a coding besides chunked is one this server cannot decode.
std::optional<ServiceReply> unframed_request(const http::request_parser<SpooledBody>& parser) {
  const auto& header = parser.get();
  auto hosts = header.count(http::field::host);
  if (hosts > 1)
    return bad_request("more than one Host");
  if (hosts == 0 && header.version() >= 11)
    return bad_request("HTTP/1.1 needs a Host");
  if (auto host = header.find(http::field::host);
      host != header.end() && !valid_host(host->value()))
    return bad_request("bad Host");
  if (auto absolute = absolute_target(header.target());
      absolute && (absolute->authority.empty() || !valid_host(absolute->authority)))
    return bad_request("bad request target");
  bool transfer_encoding = header.find(http::field::transfer_encoding) != header.end();
  if (transfer_encoding && header.version() < 11)
    return bad_request("Transfer-Encoding in an HTTP/1.0 request");
  if (transfer_encoding && !parser.chunked())
    return bad_request("bad Transfer-Encoding");
  if (transfer_encoding && !only_chunked(header))
    return text_reply(501, "Not Implemented: unknown Transfer-Encoding");
  return std::nullopt;
}

}  // namespace

template <class Stream>
void Connection<Stream>::read_header() {
  // While draining, a connection kept alive still waits: its client may be sending on it.
  if (server_.drain_timed_out())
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
  chunk_lines_.reset();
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

// Counted from its first byte, so that a drain out of time knows what it cuts.
template <class Stream>
bool Connection<Stream>::begin_request() {
  if (closed_)
    return false;
  if (!under_way_)
    under_way_ = server_.request_begun();
  return under_way_;
}

// A request has begun: the rest of its header gets the header time-out. The first
// request's deadline runs on from the connection's start.
template <class Stream>
void Connection<Stream>::read_rest_of_header(bool restart_deadline) {
  if (!begin_request())
    return close();
  if (restart_deadline)
    lowest().expires_after(server_.settings().header_timeout);
  parse_header();
}

// Beast's header read, with each arriving byte also looked at once for the line faults
// its parser lets through.
template <class Stream>
void Connection<Stream>::parse_header() {
  beast::error_code ec;
  std::size_t used = 0;
  try {
    used = parser_->put(buffer_.data(), ec);
  } catch (const std::length_error&) {
    // The parser's fields hold a name or value of at most 64 KiB, and throw past it, which
    // a --max-header-bytes above that lets a client reach.
    return on_header(http::error::header_limit);
  }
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
  head_ = RequestHead{};
  head_.path = request_path(header.target());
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

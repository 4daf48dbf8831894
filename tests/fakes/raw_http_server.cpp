/*
 * Serves HTTP on a loopback ephemeral port from raw sockets. One thread accepts connections one at
 * a time, splits each connection into requests by the blank line and Content-Length, records them,
 * and sends the script's bytes verbatim. The destructor sets stopping_ and shuts down both the
 * listener and the connection published in client_, which unblocks accept or recv so the thread
 * can be joined. requests_ is guarded by the mutex, while the counters are atomics that can be
 * read at any time.
 */
#include "raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace hearthkin::testing {

namespace {

sockaddr_in loopback_address() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  return addr;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  return ntohs(addr.sin_port);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Looks for the name after a CRLF in a lowercased copy, so it never matches inside the request
// line and finds the header in any case. The digits are read from the original, with strtoul
// skipping leading blanks; a head without the header gives 0.
std::size_t content_length(const std::string& head) {
  const std::string name = "\r\ncontent-length:";
  std::string lower = head;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find(name);
  if (at == std::string::npos)
    return 0;
  return static_cast<std::size_t>(std::strtoul(head.c_str() + at + name.size(), nullptr, 10));
}

// Takes one whole request (head and a Content-Length body) off the front of `pending`,
// reading more as needed; false once the peer is gone before a whole request came.
bool read_request(int client, std::string& pending, std::string& head, std::string& body) {
  char buffer[4096];
  while (true) {
    std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The head keeps the CRLF of its last header line, so every line in it ends in CRLF. With
      // "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" the body is "abc" and all 41 bytes leave
      // pending, while any bytes after them stay for the next request.
      head = pending.substr(0, head_end + 2);
      std::size_t wanted = content_length(head);
      if (pending.size() >= head_end + 4 + wanted) {
        body = pending.substr(head_end + 4, wanted);
        pending.erase(0, head_end + 4 + wanted);
        return true;
      }
    }
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0)
      return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Takes the text between the first two spaces, so "GET /a?b=1 HTTP/1.1" gives "/a?b=1"; with no
// second space, the rest of the head is taken.
std::string RawHttpServer::Request::target() const {
  std::size_t start = head.find(' ');
  if (start == std::string::npos)
    return {};
  std::size_t end = head.find(' ', start + 1);
  return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

RawHttpServer::RawHttpServer(Script script, Connections connections)
    : script_(std::move(script)), connections_(connections) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  sockaddr_in addr = loopback_address();
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    std::abort();
  }
  port_ = bound_port(listener_);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // The client may still hold its connection open for reuse.
  int open = client_.load();
  if (open >= 0)
    ::shutdown(open, SHUT_RDWR);
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

std::string RawHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawHttpServer::Request> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void RawHttpServer::serve() {
  while (true) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0)
      return;
    client_ = client;
    // Checked after publishing the connection, so the destructor either sees it or we see
    // the destructor.
    if (stopping_) {
      client_ = -1;
      ::close(client);
      return;
    }
    ++connection_count_;
    serve_connection(client);
    client_ = -1;
    ::close(client);
  }
}

void RawHttpServer::serve_connection(int client) {
  std::string pending;
  Request request;
  int on_connection = 0;
  // The same request object is reused, so each new request overwrites head and body before it is
  // copied into the log.
  while (read_request(client, pending, request.head, request.body)) {
    request.index = request_count_++;
    request.on_connection = on_connection++;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    // The script runs outside the lock, so requests() can be read meanwhile.
    std::optional<std::string> reply = script_(request);
    if (!reply)
      return;
    if (connections_ == Connections::KeepOpen) {
      if (!send_all(client, *reply))
        return;
      continue;
    }
    // TCP_CORK holds the reply back until the shutdown, so its bytes and the FIN go out together.
    int cork = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    send_all(client, *reply);
    ::shutdown(client, SHUT_WR);
    return;
  }
}

// Binds an ephemeral loopback port without listening and then closes it, so a connect to the
// returned port is refused unless something else takes the port.
int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address();
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    std::abort();
  int port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace hearthkin::testing

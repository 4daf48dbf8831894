/*
 * Serves chat-completion requests on a loopback port and records each one byte for byte. The
 * constructor binds a free port and starts one thread that handles connections one at a time. For
 * each connection it reads a full request, stores its head and body under the mutex, sends the
 * fixed reply and closes. The destructor shuts the listener so accept fails and the thread returns
 * before the join.
 */
#include "raw_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace hearthkin::testing {

namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Finds the header case-insensitively in a lowered copy and reads the digits from the original.
// The leading CRLF keeps it from matching inside another header name, and a missing header gives
// 0.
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

}  // namespace

RawEndpoint::RawEndpoint(std::string reply_body) : reply_body_(std::move(reply_body)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawEndpoint::~RawEndpoint() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

std::string RawEndpoint::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawEndpoint::Request> RawEndpoint::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void RawEndpoint::serve() {
  for (;;) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0)
      return;
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    // Reads until the head's blank line is found, then until the body reaches Content-Length. For
    // example, a head ending at 100 with length 20 needs 124 bytes. A closed or failed read stops
    // early.
    while (head_end == std::string::npos ||
           data.size() < head_end + 4 + content_length(data.substr(0, head_end + 2))) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos)
        head_end = data.find("\r\n\r\n");
    }
    // A connection that never completed its head is not recorded, yet it still gets the reply.
    if (head_end != std::string::npos) {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back({data.substr(0, head_end + 2), data.substr(head_end + 4)});
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(reply_body_.size()) + "\r\nConnection: close\r\n\r\n" +
                     reply_body_);
    ::close(fd);
  }
}

}  // namespace hearthkin::testing

#pragma once

// A client that speaks HTTP/1.1 as raw bytes on a socket of its own, so that a test can
// choose its loopback source address (a distinct client each) and send what no HTTP
// library would: heads without bodies, bodies in pieces, connections left open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"

namespace hearthkin::proxy::testing {

// A connection to 127.0.0.1:`port` from the loopback address `source`; -1 if none.
inline int connect_from(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64_encode(std::string_view(user + ":" + password));
}

// The head of a POST whose body, `length` bytes, the caller sends (or not) itself.
inline std::string request_head(const std::string& path, const std::vector<std::string>& headers,
                                std::size_t length) {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: proxy\r\n";
  for (const auto& h : headers)
    head += h + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A whole POST: head and body.
inline std::string raw_post(const std::string& path, const std::vector<std::string>& headers,
                            const std::string& body) {
  return request_head(path, headers, body.size()) + body;
}

struct RawAnswer {
  int status = 0;  // 0: none, the connection closed or nothing came in time
  std::string head;
  std::string body;
};

// Reads one answer (a head, then Content-Length bytes), or a "100 Continue"; waits at most
// `limit`. Where the service closes the connection after the head but before the whole
// body, the status (and what came of the body) still count.
inline RawAnswer read_answer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  using Clock = std::chrono::steady_clock;
  RawAnswer answer;
  std::string data;
  auto deadline = Clock::now() + limit;
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        answer.head = data.substr(0, head_end);
        std::smatch m;
        if (std::regex_search(answer.head, m, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
          answer.status = std::stoi(m[1]);
        if (std::regex_search(answer.head, m,
                              std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
          need = std::stoul(m[1]);
        if (answer.status == 100)
          return answer;
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + need) {
      answer.body = data.substr(head_end + 4, need);
      return answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return RawAnswer{};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return RawAnswer{};
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return answer.status == 0 ? RawAnswer{} : answer;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether the service closed the connection (end of stream, or reset) within `limit`;
// looks at least once, so a `limit` of 0 asks whether it is closed already.
inline bool closed_by_service(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
        return true;
    }
  } while (Clock::now() < deadline);
  return false;
}

// `text` sent on a connection of its own from `source`, and the one answer to it.
inline RawAnswer exchange_from(const std::string& source, int port, std::string_view text,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int fd = connect_from(source, port);
  if (fd < 0)
    return {};
  send_all(fd, text);
  RawAnswer answer = read_answer(fd, limit);
  ::close(fd);
  return answer;
}

}  // namespace hearthkin::proxy::testing

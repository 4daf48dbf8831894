#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hearthkin::testing {

// A loopback server that keeps each connection open for further requests. For the n-th
// request overall the script gives the raw reply, or nothing: the request is read and the
// connection closed without an answer.
class ScriptedHttpServer {
 public:
  using Script = std::function<std::optional<std::string>(int index)>;

  explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHttpServer() {
    stopping_ = true;
    // The client may still hold its connection open for reuse.
    int open = client_.load();
    if (open >= 0)
      ::shutdown(open, SHUT_RDWR);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int request_count() const { return requests_; }
  int connection_count() const { return connections_; }

 private:
  // One connection at a time is enough for a client that reuses its connection.
  void serve() {
    while (true) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        return;
      client_ = client;
      if (stopping_) {
        ::close(client);
        return;
      }
      ++connections_;
      std::string pending;
      while (read_request(client, pending)) {
        std::optional<std::string> reply = script_(requests_++);
        if (!reply || !send_all(client, *reply))
          break;
      }
      client_ = -1;
      ::close(client);
    }
  }

  static bool send_all(int client, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one request (head and a Content-Length body) out of `pending`.
  static bool read_request(int client, std::string& pending) {
    char buffer[4096];
    while (true) {
      std::size_t head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t wanted = 0;
        std::size_t pos = pending.find("Content-Length: ");
        if (pos != std::string::npos && pos < head_end)
          wanted = std::stoul(pending.substr(pos + 16));
        if (pending.size() >= head_end + 4 + wanted) {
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

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> client_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace hearthkin::testing

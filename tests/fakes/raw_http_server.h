#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hearthkin::testing {

// An HTTP server on 127.0.0.1 whose replies are raw bytes of the test's choosing, for
// replies no well-behaved server library would send. It keeps each request exactly as its
// bytes arrived (a server library would drop blanks at the end of header values) and serves
// one connection at a time, which is enough for a client that reuses its connection.
class RawHttpServer {
 public:
  struct Request {
    int index = 0;     // among all requests to this server, from 0
    std::string head;  // request line and header lines, each ending in CRLF
    std::string body;
    // Among the requests on its connection, from 0.
    int on_connection = 0;

    // The path and query of the request line.
    std::string target() const;
  };

  // Gives the raw reply to a request, or nothing: the connection then closes unanswered.
  using Script = std::function<std::optional<std::string>(const Request&)>;

  enum class Connections {
    // The reply and the end of the connection leave together, so a client never takes the
    // connection for reusable after reading the reply.
    CloseAfterReply,
    // The connection stays open for the client's next request.
    KeepOpen,
  };

  explicit RawHttpServer(Script script, Connections connections = Connections::CloseAfterReply);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }

  std::vector<Request> requests() const;
  int request_count() const { return request_count_; }
  int connection_count() const { return connection_count_; }

 private:
  void serve();
  // Answers requests on one connection until the script or either side ends it.
  void serve_connection(int client);

  Script script_;
  Connections connections_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> request_count_{0};
  std::atomic<int> connection_count_{0};
  std::atomic<int> client_{-1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_loopback_port();

}  // namespace hearthkin::testing

#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace hearthkin::bench {

// An OpenAI-compatible chat upstream on 127.0.0.1 that answers every request at once with a
// small chat completion, keeps connections alive, and serves on `threads` threads of its own.
// With a certificate and key (PEM files) it speaks HTTPS.
class FakeUpstream {
 public:
  struct Tls {
    std::string certificate_file;
    std::string key_file;
  };

  static Result<std::unique_ptr<FakeUpstream>, std::string> start(int threads,
                                                                  std::optional<Tls> tls);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }

 private:
  FakeUpstream();
  void accept();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace hearthkin::bench

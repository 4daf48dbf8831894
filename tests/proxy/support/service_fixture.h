/*
 * Helpers shared by the proxy service tests. post sends one HTTP POST, optionally with Basic
 * credentials, and turns a failed exchange into an Answer whose status stays 0. ProxyServiceTest
 * gives each test a fresh home folder, starts proxies inside it on a loopback port the system
 * picks, and registers accounts through the service's own request-then-verify flow. A test calls
 * start first, then register_account on the returned process; the verification code is read from
 * the mail that process sent. connect_to opens a raw loopback socket for tests that write bytes
 * directly.
 */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "proxy_process.h"

namespace hearthkin::proxy::testing {

using nlohmann::json;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
};

// A new client is built for each call, so no connection is shared between calls; the read timeout
// allows up to 60 seconds for an answer.
inline Answer post(const std::string& base, const std::string& path, const std::string& body,
                   const std::string& user = "", const std::string& password = "",
                   const std::string& content_type = "application/json") {
  httplib::Client client(base);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (!user.empty()) {
    // The header value is base64 of "user:password". With an empty user no header is sent, so the
    // call goes out unauthenticated even when a password is given.
    headers.emplace("Authorization",
                    "Basic " + base64_encode(std::string_view(user + ":" + password)));
  }
  auto result = client.Post(path, headers, body, content_type);
  // A transport failure, such as no connection or a timeout, yields a default Answer with status
  // 0.
  if (!result)
    return {};
  return {result->status, result->body, result->headers};
}

inline std::string chat_body() {
  return R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"s"},{"role":"user","content":"こんにちは"}],"temperature":0.7})";
}

class ProxyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and a counter, so each test in a process, and each
    // parallel test process, gets a distinct home. remove_all first clears anything left by an
    // earlier run with the same pid.
    home_ =
        std::filesystem::temp_directory_path() /
        ("hearthkin-proxy-svc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // `binary`: another build of the program, e.g. the one with a movable clock.
  std::unique_ptr<ProxyProcess> start(std::vector<std::string> args,
                                      std::vector<std::string> env = {},
                                      const std::string& binary = "") {
    // Port 0 lets the system pick a free port; the listen arguments are put before the caller's
    // own.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    auto process = std::make_unique<ProxyProcess>(args, home_, env);
    if (!binary.empty())
      process->use_binary(binary);
    // EXPECT rather than ASSERT, because this helper returns a value; a process that failed to
    // start is still handed back.
    EXPECT_TRUE(process->start()) << "the service did not start";
    return process;
  }
  std::vector<std::string> upstream_args(const std::string& url) {
    return {"--upstream-url",        url,
            "--upstream-key",        "upstream-secret",
            "--chat-model",          "model-of-service",
            "--transcription-model", "whisper-of-service"};
  }
  // Registers through the HTTP interface and answers the account id.
  std::string register_account(ProxyProcess& proxy, const std::string& email,
                               const std::string& password) {
    // The code is read from the mail the service sent, through proxy.code_for, and verify takes it
    // with the password. value_or("") keeps the call going when no code arrived, so the EXPECTs
    // report the failure.
    Answer requested = post(proxy.base_url(), "/auth/request", json{{"email", email}}.dump());
    EXPECT_EQ(requested.status, 200) << requested.body;
    auto code = proxy.code_for(email);
    EXPECT_TRUE(code.has_value());
    Answer verified =
        post(proxy.base_url(), "/auth/verify",
             json{{"code", code.value_or("")}, {"email", email}, {"password", password}}.dump());
    EXPECT_EQ(verified.status, 200);
    json answer = json::parse(verified.body);
    EXPECT_EQ(answer["ok"], true) << verified.body;
    // The returned id is what later calls pass as the Basic user name.
    return answer["accountId"].get<std::string>();
  }

  std::filesystem::path home_;
  // Shared by every fixture in the process and incremented by each SetUp.
  static inline int counter_ = 0;
};

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A 30-second receive timeout stops a read that never gets data from hanging the test.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace hearthkin::proxy::testing

// The fake chat-proxy service as a process of its own: prints its port on the first line
// of standard output, then one line per request ("POST /auth/request") and per issued
// code ("code <email> <code>"), and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_chat_proxy.h"

int main(int argc, char** argv) {
  using hearthkin::fakes::FakeChatProxy;
  FakeChatProxy fake;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_chat_proxy: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--code") {
      fake.set_fixed_code(value());
    } else if (arg == "--daily-limit") {
      fake.set_daily_limit(std::stoi(value()));
    } else if (arg == "--chat-reply") {
      fake.set_chat_reply(value());
    } else if (arg == "--transcript") {
      fake.set_transcript(value());
    } else {
      std::cerr << "usage: fake_chat_proxy [--code C] [--daily-limit N] [--chat-reply T] "
                   "[--transcript T]\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fake.set_observer([&fake](const hearthkin::fakes::LoggedRequest& request) {
    std::string line = request.method + " " + request.path + "\n";
    if (request.path == "/auth/request") {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("email") && body["email"].is_string()) {
        std::string email = body["email"].get<std::string>();
        if (auto code = fake.issued_code(email))
          line += "code " + email + " " + *code + "\n";
      }
    }
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
  if (!fake.start()) {
    std::cerr << "fake_chat_proxy: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::printf("%d\n", fake.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  fake.stop();
  return 0;
}

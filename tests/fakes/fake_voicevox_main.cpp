// The fake VOICEVOX engine as a process of its own: prints its port on the first line of
// standard output, then one line per request ("POST /audio_query"), and serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_voicevox.h"

int main(int argc, char** argv) {
  hearthkin::fakes::FakeVoicevox fake;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--wave-bytes" && i + 1 < argc) {
      fake.set_wave_size(std::stoul(argv[++i]));
    } else {
      std::cerr << "usage: fake_voicevox [--wave-bytes N]\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fake.set_observer([](const hearthkin::fakes::VoicevoxRequest& request) {
    std::string line = request.method + " " + request.path + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
  if (!fake.start()) {
    std::cerr << "fake_voicevox: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::printf("%d\n", fake.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  fake.stop();
  return 0;
}

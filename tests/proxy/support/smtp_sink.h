/*
 * Runs the SMTP sink as a python3 child whose stdout comes back through a pipe. The constructor
 * blocks until the child prints "ready" or closes its output. code_for polls the folder given to
 * the child for .eml files and returns the registration code sent to an address. The destructor
 * terminates and reaps the child, then closes the pipe.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_server.h"

namespace hearthkin::proxy::testing {

// The loopback SMTP server of smtp_sink.py, as a child process.
class SmtpSink {
 public:
  // With a certificate and its key, the server requires STARTTLS.
  explicit SmtpSink(std::filesystem::path folder, std::string cert = {}, std::string key = {})
      : folder_(std::move(folder)) {
    // The port is chosen here and passed to the child as its first argument.
    port_ = hearthkin::testing::closed_loopback_port();
    int out[2];
    if (::pipe(out) != 0)
      return;
    pid_ = ::fork();
    // In the child, stdout is redirected to the pipe's write end so the parent can read the
    // startup line. exec replaces the process, so _exit(127) runs only when exec failed.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string port = std::to_string(port_);
      // Without a certificate the script gets two arguments; with one, it also gets the
      // certificate and key paths.
      if (cert.empty()) {
        ::execl("/usr/bin/python3", "python3", HEARTHKIN_SMTP_SINK, port.c_str(), folder_.c_str(),
                static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/python3", "python3", HEARTHKIN_SMTP_SINK, port.c_str(), folder_.c_str(),
                cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    // The pipe stays open while the server runs, so that nothing it prints can fail.
    output_ = out[0];
    std::string seen;
    char buffer[64];
    ssize_t n;
    // Reads in 64-byte pieces until "ready" appears anywhere in the accumulated text, which also
    // catches the word when it is split across two reads. End of file or a read error ends the
    // loop with ready_ false.
    while (seen.find("ready") == std::string::npos &&
           (n = ::read(output_, buffer, sizeof buffer)) > 0)
      seen.append(buffer, static_cast<std::size_t>(n));
    ready_ = seen.find("ready") != std::string::npos;
  }
  ~SmtpSink() {
    // Only a forked child is signalled. waitpid after SIGTERM reaps it, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
      ::close(output_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // The six-digit code of the newest received message to an address.
  std::optional<std::string> code_for(const std::string& email) {
    // Polls up to 100 times at 50 ms intervals, about five seconds, because the message may land
    // after the service has already answered.
    for (int i = 0; i < 100; ++i) {
      std::optional<std::string> found;
      if (std::filesystem::exists(folder_)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
          if (entry.path().extension() == ".eml")
            files.push_back(entry.path());
        }
        // Files are sorted by path and each match overwrites found, so the match from the file
        // that sorts last wins.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
          std::ifstream in(file);
          std::string text((std::istreambuf_iterator<char>(in)), {});
          std::smatch match;
          // A file counts only if it contains the exact "To: <email>" text and a six-digit code
          // after "registration code is".
          if (text.find("To: <" + email + ">") != std::string::npos &&
              std::regex_search(text, match, std::regex("registration code is ([0-9]{6})")))
            found = match[1];
        }
      }
      if (found)
        return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
  bool ready_ = false;
};

}  // namespace hearthkin::proxy::testing

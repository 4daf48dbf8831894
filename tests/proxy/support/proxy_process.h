#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace hearthkin::proxy::testing {

// The real hearthkin-proxy program as a child process, with a private data folder, its
// standard error collected line by line.
class ProxyProcess {
 public:
  ProxyProcess(std::vector<std::string> args, std::filesystem::path data_home,
               std::vector<std::string> extra_env = {}, long descriptor_limit = 0)
      : args_(std::move(args)),
        data_home_(std::move(data_home)),
        extra_env_(std::move(extra_env)),
        descriptor_limit_(descriptor_limit) {}
  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
      reader_.join();
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Another build of the program to run, before start().
  void use_binary(std::string path) { binary_ = std::move(path); }
  // Starts the program with extra_env alone, as `env -i` would: no HOME, no XDG_DATA_HOME,
  // no PATH.
  void clear_environment() { clear_environment_ = true; }
  // A limit on the size of each file the program writes, before start(): a write past it
  // fails (EFBIG) instead of ending the program, since SIGXFSZ is ignored.
  void limit_file_size(long bytes) { file_size_limit_ = bytes; }

  // Starts the program and waits for its "listening on" line; false when it exits first.
  bool start() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
      return false;
    std::vector<std::string> argv_text = {binary_};
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<std::string> env_text;
    if (!clear_environment_) {
      env_text = {"PATH=/usr/bin:/bin", "HOME=" + data_home_.string(),
                  "XDG_DATA_HOME=" + data_home_.string()};
    }
    env_text.insert(env_text.end(), extra_env_.begin(), extra_env_.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 2);
      if (descriptor_limit_ > 0) {
        rlimit limit{static_cast<rlim_t>(descriptor_limit_),
                     static_cast<rlim_t>(descriptor_limit_)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (file_size_limit_ > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(file_size_limit_), static_cast<rlim_t>(file_size_limit_)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> argv;
      for (auto& a : argv_text)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env_text)
        envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int fd = pipe_fds[0];
    reader_ = std::thread([this, fd]() {
      std::string pending;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
          std::lock_guard hold(mutex_);
          lines_.push_back(pending.substr(0, newline));
          pending.erase(0, newline + 1);
          changed_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard hold(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    auto line = wait_for_line(std::regex("listening on https?://[^:]+:([0-9]+)"));
    if (!line)
      return false;
    std::smatch match;
    std::regex_search(*line, match, std::regex(":([0-9]+)$"));
    port_ = std::stoi(match[1]);
    return true;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Signals the program and answers its exit status (-1 when killed by a signal).
  int stop(int signal_number = SIGTERM) {
    if (pid_ <= 0)
      return -1;
    ::kill(pid_, signal_number);
    return wait_exit();
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable())
      reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int signal_number) { ::kill(pid_, signal_number); }

  std::optional<std::string> wait_for_line(const std::regex& pattern,
                                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock hold(mutex_);
    std::size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (; seen < lines_.size(); ++seen) {
        if (std::regex_search(lines_[seen], pattern))
          return lines_[seen];
      }
      if (ended_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout) {
        for (; seen < lines_.size(); ++seen) {
          if (std::regex_search(lines_[seen], pattern))
            return lines_[seen];
        }
        return std::nullopt;
      }
    }
  }

  // The code the outbox printed for an address.
  std::optional<std::string> code_for(const std::string& email) {
    auto line = wait_for_line(std::regex("registration code for " + email + ": [0-9]{6}$"),
                              std::chrono::seconds(10));
    if (!line)
      return std::nullopt;
    return line->substr(line->size() - 6);
  }

  std::vector<std::string> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::string binary_ = HEARTHKIN_PROXY_BINARY;
  std::vector<std::string> args_;
  std::filesystem::path data_home_;
  std::vector<std::string> extra_env_;
  long descriptor_limit_ = 0;
  bool clear_environment_ = false;
  long file_size_limit_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace hearthkin::proxy::testing

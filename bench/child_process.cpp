/*
 * Starts a program with its stderr piped back, reads that stream line by line until a wanted line
 * appears, then lets a background thread read the rest, keeping only the last 4096 bytes, and
 * stops the program when destroyed. tree_cpu_seconds separately sums processor time over a process
 * tree read from /proc. A ChildProcess is used in the order spawn, wait_for_line as often as
 * needed, keep_draining, then stop. tail_ is the only state both threads touch, always under
 * mutex_.
 */
#include "child_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace hearthkin::bench {
namespace {

constexpr std::size_t kTailBytes = 4096;

struct ProcStat {
  pid_t parent = 0;
  double cpu = 0;  // own and waited-for children's, in seconds
};

// Skipping the bracket and the space after it makes values[0] field 3 (state), so the ppid is
// values[1] and the four time fields are values[11..14]; that is why 15 values are needed. A
// missing process or a short line gives nullopt.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text))
    return std::nullopt;
  // The command name may hold spaces and brackets; the fields start after its last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  std::string value;
  while (fields >> value)
    values.push_back(value);
  // Fields 4 (ppid) and 14-17 (utime, stime, cutime, cstime), counted from 1 with pid first.
  if (values.size() < 15)
    return std::nullopt;
  ProcStat stat;
  stat.parent = static_cast<pid_t>(std::stol(values[1]));
  double ticks = 0;
  for (std::size_t i = 11; i <= 14; ++i)
    ticks += std::stod(values[i]);
  stat.cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return stat;
}

}  // namespace

// The child's stderr goes into the pipe, and argv[0] runs as a path, with no PATH search and
// exactly the given environment; 127 is its exit code when execve fails. The parent closes the
// write end so that reads see end of file once the child's copy closes.
Result<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int fds[2];
  if (::pipe(fds) != 0)
    return fail(std::string("pipe failed"));
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& entry : environment)
    env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    return fail(std::string("fork failed"));
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stderr_fd_ = fds[0];
  return child;
}

ChildProcess::~ChildProcess() {
  stop();
}

void ChildProcess::remember(const std::string& text) {
  std::lock_guard hold(mutex_);
  tail_ += text;
  if (tail_.size() > kTailBytes)
    tail_.erase(0, tail_.size() - kTailBytes);
}

std::string ChildProcess::last_lines() const {
  std::lock_guard hold(mutex_);
  return tail_;
}

// Complete lines already in pending_ are checked first, each kept in the tail, while a partial
// line waits for its newline. A poll that times out or is interrupted loops back to the deadline
// check; end of file or a read error ends the wait.
Result<std::string, std::string> ChildProcess::wait_for_line(const std::regex& pattern,
                                                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      remember(line + "\n");
      if (std::regex_search(line, pattern))
        return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(std::string("timed out"));
    pollfd readable{stderr_fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    ssize_t got = ::read(stderr_fd_, buffer, sizeof buffer);
    if (got <= 0)
      return fail(std::string("the program ended"));
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Repeat calls do nothing. A leftover partial line goes to the tail first; the thread then reads
// until end of file, and stop waits for it by joining it.
void ChildProcess::keep_draining() {
  if (drain_.joinable())
    return;
  remember(pending_);
  pending_.clear();
  drain_ = std::thread([this]() {
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(stderr_fd_, buffer, sizeof buffer)) > 0)
      remember(std::string(buffer, static_cast<std::size_t>(got)));
  });
}

// Polls for exit every 10 ms, 1000 times, so about 10 s pass before SIGKILL; status_ stays -1
// unless the program exits on its own. Later calls skip the signals and return the same status.
int ChildProcess::stop() {
  if (!stopped_ && pid_ > 0) {
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    status_ = -1;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (i == 999) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (drain_.joinable())
    drain_.join();
  if (stderr_fd_ >= 0) {
    ::close(stderr_fd_);
    stderr_fd_ = -1;
  }
  return status_;
}

// Takes one snapshot of every numeric /proc entry, then walks down from root through parent links,
// adding each found process's time; each step scans the whole snapshot for children.
double tree_cpu_seconds(pid_t root) {
  std::map<pid_t, ProcStat> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0')
        continue;
      if (auto stat = read_stat(static_cast<pid_t>(pid)))
        all.emplace(static_cast<pid_t>(pid), *stat);
    }
    ::closedir(proc);
  }
  double total = 0;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t pid = frontier.back();
    frontier.pop_back();
    auto found = all.find(pid);
    if (found == all.end())
      continue;
    total += found->second.cpu;
    for (const auto& [child, stat] : all) {
      if (stat.parent == pid)
        frontier.push_back(child);
    }
  }
  return total;
}

}  // namespace hearthkin::bench

#include "speech/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

extern char** environ;

namespace hearthkin {

namespace {

constexpr const char* kProgramNotFound = "program not found";

pid_t to_pid(ProcessId id) {
  return static_cast<pid_t>(id);
}

// 0 and ids beyond pid_t's range would make waitpid act on whole process groups.
bool is_child_id(ProcessId id) {
  return id != 0 && id <= static_cast<ProcessId>(std::numeric_limits<pid_t>::max());
}

// waitpid(WNOHANG) past interruptions: 0 while the child runs, its id once reaped.
pid_t poll_child(ProcessId id) {
  int status = 0;
  pid_t got = 0;
  do {
    got = waitpid(to_pid(id), &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

Result<ProcessId, std::string> start_program(const std::string& program,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& arg : owned) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // The tools start as from a shell: no signal blocked and SIGPIPE at its default, whatever
  // the calling thread has, so that `kill` can stop them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err == ENOENT) {
    return fail(std::string(kProgramNotFound));
  }
  if (err != 0) {
    return fail(std::string(std::strerror(err)));
  }
  return static_cast<ProcessId>(pid);
}

Result<bool, std::string> wait_for_child(ProcessId id) {
  int status = 0;
  while (waitpid(to_pid(id), &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(std::string(std::strerror(errno)));
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<bool, std::string> run_program(const std::string& program,
                                      const std::vector<std::string>& args) {
  return start_program(program, args).and_then(wait_for_child);
}

bool child_still_running(ProcessId id) {
  return is_child_id(id) && poll_child(id) == 0;
}

void reap_when_ended(ProcessId id) {
  try {
    std::thread([id] {
      int status = 0;
      while (waitpid(to_pid(id), &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; nothing worse.
  }
}

void when_child_ends(ProcessId id, std::function<void()> ended) {
  if (!is_child_id(id)) {
    return;
  }
  try {
    std::thread([id, ended = std::move(ended)] {
      siginfo_t info{};
      int got = 0;
      do {
        got = waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOWAIT);
      } while (got < 0 && errno == EINTR);
      if (got == 0) {
        ended();
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the next stop; nothing worse.
  }
}

bool reap_if_ended(ProcessId id) {
  return is_child_id(id) && poll_child(id) == to_pid(id);
}

}  // namespace hearthkin

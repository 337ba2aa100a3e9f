/*
 * Runs a command through /bin/sh -c and collects its output within a time limit and a size limit.
 * The shell starts in its own process group, with stdin on /dev/null and stdout and stderr on two
 * pipes that the parent reads without blocking. The parent then loops, polling and draining the
 * pipes and checking for exit with a non-blocking waitpid. Stdout past max_stdout fails the run,
 * while stderr is cut at kept_stderr and flagged. After a successful spawn, every way out sends
 * SIGKILL to the group and has reaped the shell.
 */
#include "aws_client/config/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aws_client/base/fixed_texts.h"
#include "core/fd.h"

// The process's own environment, handed unchanged to the shell.
extern char** environ;

namespace aws {

namespace {

using Steady = std::chrono::steady_clock;

// The error number is an argument because posix_spawn returns it instead of setting errno.
core::Error sys_error(const char* call, int err) {
  return core::make_error(std::string(call) + ": " + std::strerror(err), texts::kSyscallErrorKind);
}

struct Pipe {
  core::UniqueFd read, write;
  core::Error open() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child, except where the file actions dup2 the write
    // ends onto 1 and 2; the new descriptors dup2 makes do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return sys_error("pipe2", errno);
    read.reset(fds[0]);
    write.reset(fds[1]);
    return {};
  }
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Waits for the shell without blocking; true when it has ended.
bool reap_now(pid_t pid, int& status) {
  // False both while the shell still runs (waitpid returns 0) and when waitpid fails (-1).
  return core::retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  (void)core::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137. Any other
  // status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

core::Result<ProcessOutput> run_shell_command(const std::string& command,
                                              const ProcessLimits& limits) {
  using Out = core::Result<ProcessOutput>;
  Pipe out_pipe, err_pipe;
  if (auto e = out_pipe.open()) return Out{{}, e};
  if (auto e = err_pipe.open()) return Out{{}, e};

  SpawnAttrs sa;
  // A group of its own, so that a time-out ends everything the command
  // started; default signal handling and no blocked signals in the child
  // (this process ignores SIGPIPE).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(
      &sa.attr_,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  posix_spawnattr_setpgroup(&sa.attr_, 0);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
  // With stdin on /dev/null, a command that reads input sees end of file instead of waiting.
  posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions_, out_pipe.write.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions_, err_pipe.write.get(), 2);

  // Copied because argv takes non-const char pointers.
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &sa.actions_, &sa.attr_, argv, environ);
  if (rc != 0) return Out{{}, sys_error("posix_spawn /bin/sh", rc)};
  // The parent's write ends must close here, or the pipes would never report end of file once the
  // shell and its children are done.
  out_pipe.write.reset();
  err_pipe.write.reset();
  ::fcntl(out_pipe.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe.read.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Steady::now() + limits.time;
  ProcessOutput result;
  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  char buf[4096];

  // Reads what is there now; false when the output bound is passed.
  auto drain = [&](core::UniqueFd& fd, bool& open, bool is_out) {
    for (;;) {
      const ssize_t n = core::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
      if (n > 0) {
        auto len = static_cast<std::size_t>(n);
        if (is_out) {
          // A chunk that would pass max_stdout is refused whole; the caller then kills the group
          // and fails.
          if (result.out.size() + len > limits.max_stdout) return false;
          result.out.append(buf, len);
        } else {
          // room is what is left under kept_stderr. Example: kept 100, held 90, chunk 30 keeps 10
          // and sets err_truncated. Reading goes on, so the child never blocks on a full stderr
          // pipe.
          std::size_t room = limits.kept_stderr - std::min(limits.kept_stderr, result.err.size());
          result.err.append(buf, std::min(room, len));
          if (len > room) result.err_truncated = true;
        }
        continue;
      }
      // EAGAIN means the pipe is only empty for now. End of file or any other error closes that
      // side.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        open = false;
        fd.reset();
      }
      return true;
    }
  };

  for (;;) {
    if (!exited) exited = reap_now(pid, status);
    // After the shell exits, the pipes may still hold data, and a process it started may still
    // hold them open. So they are drained once more, and the group is killed instead of waiting
    // for their end.
    if (exited || (!out_open && !err_open)) {
      // The shell has ended (or closed both pipes): take what it wrote and
      // end whatever it left behind in its group.
      if (out_open && !drain(out_pipe.read, out_open, true)) {
        kill_and_reap(pid);
        return Out{{}, core::make_error(texts::process_output_too_large(limits.max_stdout))};
      }
      if (err_open) drain(err_pipe.read, err_open, false);
      if (exited) {
        ::kill(-pid, SIGKILL);
        break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      kill_and_reap(pid);
      return Out{{}, core::make_error(texts::process_timed_out(limits.time.count()))};
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_pipe.read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {err_pipe.read.get(), POLLIN, 0};
    // Pipes closed but the shell still running: look again shortly.
    int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), count == 0 ? 10 : 50));
    int pr = ::poll(fds, count, wait_ms);
    // EINTR only repeats the loop; any other poll failure ends the run.
    if (pr < 0 && errno != EINTR) {
      int err = errno;
      kill_and_reap(pid);
      return Out{{}, sys_error("poll", err)};
    }
    if (out_open && !drain(out_pipe.read, out_open, true)) {
      kill_and_reap(pid);
      return Out{{}, core::make_error(texts::process_output_too_large(limits.max_stdout))};
    }
    if (err_open) drain(err_pipe.read, err_open, false);
  }
  result.exit_status = exit_code(status);
  return {std::move(result), {}};
}

}  // namespace aws

// Runs a command through the shell with bounded time and output, and makes
// sure nothing it started is left running.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.h"

namespace aws {

struct ProcessLimits {
  std::chrono::milliseconds time{60000};
  std::size_t max_stdout = 64 * 1024;  // more fails the run
  std::size_t kept_stderr = 1024;      // more is read and dropped
};

struct ProcessOutput {
  int exit_status = 0;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;             // at most kept_stderr bytes
  bool err_truncated = false;  // more standard error was written than kept
};

// Runs "/bin/sh -c command" in a process group of its own, with standard
// input from /dev/null and the process's environment. When the time runs
// out or the output grows past its bound, the whole group is killed and the
// run fails; when the shell ends, whatever it left in its group is killed
// too. The shell is always reaped. Failures read "timed out after N ms",
// "output exceeds N bytes" or a system call's error.
core::Result<ProcessOutput> run_shell_command(const std::string& command,
                                              const ProcessLimits& limits = {});

}  // namespace aws

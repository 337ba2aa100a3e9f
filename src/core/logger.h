// The process's line loggers: a local date-and-time prefix, the message, and a
// line feed only when the message lacks one. Each record is written whole.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace core {

class Logger {
 public:
  // Writes one whole record; returns false when it could not be written.
  using Sink = std::function<bool(std::string_view record)>;
  // The local broken-down time of "now".
  using LocalClock = std::function<std::tm()>;

  Logger(Sink sink, LocalClock clock);

  // Writes one record; a record that cannot be written is dropped silently.
  void print(std::string_view message);
  // `format` with each "%s" replaced by `arg`, unchanged.
  void printf(std::string_view format, std::string_view arg);

 private:
  Sink sink_;
  LocalClock clock_;
  std::mutex mu_;
};

// "YYYY/MM/DD HH:MM:SS " + message, with a line feed added only when missing.
std::string format_record(const std::tm& local, std::string_view message);

// Replaces every "%s" in `format` by `arg`.
std::string substitute(std::string_view format, std::string_view arg);

// A sink that writes to a file descriptor in as many write calls as it takes.
Logger::Sink fd_sink(int fd);
// The system's local time now.
std::tm local_now();

// The process-wide logger on standard error: the system's messages and the
// run-time service's fatal and rare lines.
Logger& error_log();
// The AWS client's logger on standard output (start-up notices only).
Logger& aws_log();

}  // namespace core

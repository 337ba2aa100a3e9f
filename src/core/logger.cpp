/*
 * Formats log records with a local date-and-time prefix and hands each whole record to a sink
 * while the logger's mutex is held. fd_sink keeps calling write until every byte is out, and
 * error_log and aws_log are function-local statics on standard error and standard output.
 */
#include "core/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd.h"

namespace core {

Logger::Logger(Sink sink, LocalClock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string format_record(const std::tm& t, std::string_view message) {
  // The prefix is 20 bytes for a four-digit year.
  char prefix[32];
  // tm_year counts from 1900 and tm_mon from 0.
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string record;
  record.reserve(static_cast<size_t>(n) + message.size() + 1);
  record.append(prefix, static_cast<size_t>(n));
  record.append(message);
  // "hi" becomes "… hi\n" while "hi\n" gets no second line feed; an empty message still ends in
  // one.
  if (message.empty() || message.back() != '\n') record.push_back('\n');
  return record;
}

std::string substitute(std::string_view format, std::string_view arg) {
  std::string out;
  out.reserve(format.size() + arg.size());
  for (size_t i = 0; i < format.size(); ++i) {
    // Only "%s" is replaced: substitute("a %s b %%s", "X") gives "a X b %X", and a lone or
    // trailing "%" is copied.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out.append(arg);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

void Logger::print(std::string_view message) {
  // The time is taken under the lock so that records come out in time order.
  std::lock_guard lock(mu_);
  (void)sink_(format_record(clock_(), message));
}

void Logger::printf(std::string_view format, std::string_view arg) {
  print(substitute(format, arg));
}

Logger::Sink fd_sink(int fd) {
  return [fd](std::string_view record) {
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      // A short write moves `p` on and writes the rest; a failure other than EINTR drops the
      // record by returning false.
      const ssize_t n = retry_eintr([&] { return ::write(fd, p, left); });
      if (n < 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  };
}

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // localtime_r fills the caller's struct instead of a shared one, so threads do not clash.
  localtime_r(&now, &t);
  return t;
}

Logger& error_log() {
  static Logger logger(fd_sink(STDERR_FILENO), local_now);
  return logger;
}

Logger& aws_log() {
  static Logger logger(fd_sink(STDOUT_FILENO), local_now);
  return logger;
}

}  // namespace core

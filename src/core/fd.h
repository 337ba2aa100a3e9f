// Owning a file descriptor, and system calls that an arriving signal
// interrupted, each in one place.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace core {

// Owns one file descriptor and closes it once, when it goes or is replaced.
// close() is never retried: on Linux the descriptor is released even when
// close() reports EINTR, and a second close could hit a reused number.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Runs `call` (a system call returning -1 and setting errno on failure)
// again for as long as it fails with EINTR; returns its last result, errno
// still set by it.
template <class Call>
auto retry_eintr(Call&& call) -> std::invoke_result_t<Call&> {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace core

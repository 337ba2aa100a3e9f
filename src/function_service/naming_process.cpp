// A process of its own, forked early, that names this process's code
// addresses from the debug information, and this process's side of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/fd.h"
#include "function_service/fault.h"
#include "function_service/frame_namers.h"

namespace fnsvc {

namespace {

// Requests to the naming process and its answers, over a stream socket.
// Request: the address count and the frame limit (two u32), the addresses
// (u64 each). Answer: its length (u32), then how many addresses were gone
// through (u32), then each frame: the index of its address, its line, the
// lengths of its routine name and of its file (four u32) and those bytes.
struct RequestHead {
  std::uint32_t count;
  std::uint32_t limit;
};
struct FrameHead {
  std::uint32_t index;
  std::int32_t line;
  std::uint32_t function_size;
  std::uint32_t file_size;
};

// A hung naming process holds up one fault's answer at most this long.
constexpr int kAnswerWaitMs = 30'000;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = core::retry_eintr([&] { return ::send(fd, p, size, MSG_NOSIGNAL); });
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; with a wait limit, gives up when none come for that long.
bool read_all(int fd, void* data, std::size_t size, int wait_ms = -1) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    if (wait_ms >= 0) {
      pollfd pfd{fd, POLLIN, 0};
      int r = core::retry_eintr([&] { return ::poll(&pfd, 1, wait_ms); });
      if (r <= 0) return false;
    }
    // With a wait limit the bytes are there by now and reading does not
    // wait; only a read without one can be interrupted, and it reads on.
    ssize_t n = core::retry_eintr([&] { return ::recv(fd, p, size, 0); });
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The naming process's loop: answers requests until the socket closes.
[[noreturn]] void serve_naming(int fd) {
  for (;;) {
    RequestHead head{};
    if (!read_all(fd, &head, sizeof head) || head.count > StackAddresses::kMax) ::_exit(0);
    StackAddresses stack;
    stack.size = head.count;
    std::array<std::uint64_t, StackAddresses::kMax> wire{};
    if (!read_all(fd, wire.data(), head.count * sizeof(std::uint64_t))) ::_exit(0);
    for (std::size_t i = 0; i < head.count; ++i) stack.pc[i] = static_cast<std::uintptr_t>(wire[i]);

    std::string answer;
    std::uint32_t through = 0;
    try {
      // This process's own mappings are the parent's as they were when it was
      // forked (program and libraries at the same addresses), and reading its
      // own memory needs no permission over the parent's. A fresh reading for
      // each request: the memory goes back after.
      DebugInfoNamer namer(::getpid());
      std::vector<RawFrame> frames;
      answer.resize(2 * sizeof(std::uint32_t));
      for (; through < head.count && frames.size() < head.limit; ++through) {
        const std::size_t before = frames.size();
        if (namer.name(stack.view().subspan(through, 1), frames, head.limit) == 0) break;
        for (std::size_t f = before; f < frames.size(); ++f) {
          const RawFrame& raw = frames[f];
          append(answer,
                 FrameHead{through, raw.line, static_cast<std::uint32_t>(raw.function.size()),
                           static_cast<std::uint32_t>(raw.file.size())});
          answer += raw.function;
          answer += raw.file;
        }
      }
    } catch (...) {
      answer.clear();  // an empty answer: nothing gone through
      through = 0;
    }
    if (answer.size() < 2 * sizeof(std::uint32_t)) answer.assign(2 * sizeof(std::uint32_t), '\0');
    const auto length = static_cast<std::uint32_t>(answer.size() - sizeof(std::uint32_t));
    std::memcpy(answer.data(), &length, sizeof length);
    std::memcpy(answer.data() + sizeof length, &through, sizeof through);
    if (!write_all(fd, answer.data(), answer.size())) ::_exit(0);
  }
}

// The parent's side of the naming process. One request at a time; when the
// process is gone or hangs, it names nothing more and the symbol tables take
// over.
class ProcessNamer final : public FrameNamer {
 public:
  ProcessNamer(pid_t child, core::UniqueFd fd) : child_(child), fd_(std::move(fd)) {}
  ~ProcessNamer() override { stop(); }
  ProcessNamer(const ProcessNamer&) = delete;
  ProcessNamer& operator=(const ProcessNamer&) = delete;

  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override {
    std::lock_guard lock(mu_);
    if (!fd_ || pcs.empty() || out.size() >= limit) return 0;
    pcs = pcs.first(std::min(pcs.size(), StackAddresses::kMax));
    std::array<std::uint64_t, StackAddresses::kMax> wire{};
    for (std::size_t i = 0; i < pcs.size(); ++i) wire[i] = pcs[i];
    const RequestHead head{static_cast<std::uint32_t>(pcs.size()),
                           static_cast<std::uint32_t>(limit - out.size())};
    std::uint32_t length = 0;
    if (!write_all(fd_.get(), &head, sizeof head) ||
        !write_all(fd_.get(), wire.data(), pcs.size() * sizeof(std::uint64_t)) ||
        !read_all(fd_.get(), &length, sizeof length, kAnswerWaitMs)) {
      stop();
      return 0;
    }
    std::string answer;
    try {
      answer.resize(length);
    } catch (...) {
      // No room for the answer here: read it past and name nothing.
      char sink[4096];
      for (std::uint32_t left = length; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, sizeof sink);
        if (!read_all(fd_.get(), sink, n, kAnswerWaitMs)) {
          stop();
          return 0;
        }
        left -= n;
      }
      return 0;
    }
    if (!read_all(fd_.get(), answer.data(), length, kAnswerWaitMs) ||
        length < sizeof(std::uint32_t)) {
      stop();
      return 0;
    }
    return take_frames(answer, pcs.size(), out, limit);
  }

 private:
  static std::size_t take_frames(const std::string& answer, std::size_t count,
                                 std::vector<RawFrame>& out, std::size_t limit) {
    std::uint32_t through = 0;
    std::memcpy(&through, answer.data(), sizeof through);
    std::size_t at = sizeof through;
    const std::size_t first = out.size();
    std::size_t index_start = first;  // where the frames of the current address begin
    std::uint32_t index = 0;
    try {
      while (at + sizeof(FrameHead) <= answer.size() && out.size() < limit) {
        FrameHead fh{};
        std::memcpy(&fh, answer.data() + at, sizeof fh);
        at += sizeof fh;
        if (fh.index >= count || fh.index < index ||
            answer.size() - at < std::size_t{fh.function_size} + fh.file_size)
          break;
        if (fh.index != index) {
          index = fh.index;
          index_start = out.size();
        }
        RawFrame f;
        f.function.assign(answer, at, fh.function_size);
        f.file.assign(answer, at + fh.function_size, fh.file_size);
        f.line = fh.line;
        at += std::size_t{fh.function_size} + fh.file_size;
        out.push_back(std::move(f));
      }
    } catch (...) {
      out.resize(index_start);  // the address whose frames could not all be kept is named again
      return index;
    }
    return std::min<std::size_t>(through, count);
  }

  void stop() {
    if (!fd_) return;
    fd_.reset();
    ::kill(child_, SIGKILL);
    (void)core::retry_eintr([&] { return ::waitpid(child_, nullptr, 0); });
  }

  std::mutex mu_;
  pid_t child_;
  core::UniqueFd fd_;
};

}  // namespace

std::shared_ptr<FrameNamer> start_naming_process() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  core::UniqueFd ours(fds[0]);
  core::UniqueFd theirs(fds[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Ends with the thread that started it, and writes nothing anywhere.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::dup2(theirs.get(), 3) < 0)
      ::_exit(0);
    ::close_range(4, ~0U, 0);
    serve_naming(3);
  }
  theirs.reset();
  if (child < 0) return nullptr;
  try {
    return std::make_shared<ProcessNamer>(child, std::move(ours));
  } catch (...) {
    ProcessNamer stop_it(child, std::move(ours));
    return nullptr;
  }
}

}  // namespace fnsvc

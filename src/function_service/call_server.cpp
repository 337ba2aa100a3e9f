#include "function_service/call_server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "core/fd.h"
#include "core/logger.h"
#include "function_service/call_connection.h"
#include "function_service/call_workers.h"
#include "function_service/fixed_texts.h"
#include "function_service/net.h"

namespace fnsvc {

namespace {

core::Error syscall_error(std::string_view call, int err) {
  return core::make_error(std::string(call) + ": " + errno_text(err),
                          std::string(texts::kSyscallErrorKind));
}

}  // namespace

core::Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away is an error here, not a signal.
    ssize_t n =
        core::retry_eintr([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket does not wait for reading; a reply is written whole,
        // so this write waits until the peer takes bytes again.
        pollfd p{fd_, POLLOUT, 0};
        if (core::retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0)
          return syscall_error("poll", errno);
        continue;
      }
      return syscall_error("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  ssize_t got = core::retry_eintr([&] { return ::read(fd_, buf, n); });
  if (got >= 0) return {static_cast<std::size_t>(got), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return core::fail<std::size_t>(would_block_error());
  return core::fail<std::size_t>(syscall_error("read", errno));
}

core::Error BufferedWriter::write(std::string_view bytes) {
  if (err_) return err_;
  while (bytes.size() > kSize - buf_.size()) {
    if (buf_.empty()) {
      // Nothing buffered: a large piece goes straight out.
      if (auto e = out_.write(bytes)) err_ = e;
      return err_;
    }
    std::size_t room = kSize - buf_.size();
    buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (auto e = flush()) return e;
  }
  buf_.append(bytes);
  return {};
}

core::Error BufferedWriter::flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  if (auto e = out_.write(buf_)) err_ = e;
  buf_.clear();
  return err_;
}

void return_freed_memory_promptly() {
  constexpr int kOwnMapping = 128 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMapping);
  (void)::mallopt(M_TRIM_THRESHOLD, kOwnMapping);
  (void)::mallopt(M_ARENA_MAX, 2);
}

core::Error CallServer::register_service(Service service) {
  if (services_.count(service.name) != 0)
    return core::make_error(std::string(texts::kServiceDefined) + service.name);
  if (service.operations.empty())
    return core::make_error(std::string(texts::kServicePrefix) + service.name +
                            std::string(texts::kServiceWithoutOperations));
  std::string name = service.name;
  services_.emplace(std::move(name), std::move(service));
  return {};
}

const Operation* CallServer::find(std::string_view name, std::string& failure) const {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    failure = std::string(texts::kIllFormedName) + std::string(name);
    return nullptr;
  }
  auto svc = services_.find(name.substr(0, dot));
  if (svc == services_.end()) {
    failure = std::string(texts::kNoSuchService) + std::string(name);
    return nullptr;
  }
  auto it = svc->second.operations.find(name.substr(dot + 1));
  if (it == svc->second.operations.end()) {
    failure = std::string(texts::kNoSuchMethod) + std::string(name);
    return nullptr;
  }
  return &it->second;
}

bool CallServer::serve(int fd) {
  core::UniqueFd owned(fd);
  try {
    if (workers_ == nullptr) workers_ = Workers::make();
    if (workers_ != nullptr && workers_->ensure_poller()) {
      auto conn = std::make_shared<Connection>(*this, *workers_, std::move(owned));
      conn->self = conn;
      if (workers_->add(*conn)) return true;
      conn->self.reset();
    }
  } catch (const std::bad_alloc&) {
  }
  // The socket closes with the connection, or with `owned` when none was made.
  return false;
}

void CallServer::accept(int listen_fd) {
  // Exhaustion of descriptors, buffers or memory passes: wait and accept
  // again, as connections close, rather than end the process.
  constexpr auto kPause = std::chrono::milliseconds(100);
  const std::string where = "accept tcp " + local_address(listen_fd);
  bool pausing = false;
  for (;;) {
    int fd = core::retry_eintr(
        [&] { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd < 0) {
      const int err = errno;
      // A connection that the peer dropped while it was queued is not a
      // failure of the listener.
      if (err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!pausing) {
          core::error_log().print(std::string(texts::kAcceptLog) + where +
                                  std::string(texts::kAcceptCall) + errno_text(err) +
                                  std::string(texts::kAcceptRetrying));
        }
        pausing = true;
        std::this_thread::sleep_for(kPause);
        continue;
      }
      core::error_log().print(std::string(texts::kAcceptLog) + where +
                              std::string(texts::kAcceptCall) + errno_text(err));
      return;
    }
    pausing = false;
    // No thread to serve it: that connection ends, and accepting pauses as
    // it does when descriptors run out.
    if (!serve(fd)) std::this_thread::sleep_for(kPause);
  }
}

}  // namespace fnsvc

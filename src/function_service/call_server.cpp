#include "function_service/call_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/logger.h"
#include "function_service/net.h"
#include "function_service/runtime_records.h"

namespace fnsvc {

namespace {

core::Error syscall_error(std::string_view call, int err) {
  return core::make_error(std::string(call) + ": " + errno_text(err), "SyscallError");
}

}  // namespace

core::Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away is an error here, not a signal.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return syscall_error("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno == EINTR) continue;
    return core::fail<std::size_t>(syscall_error("read", errno));
  }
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

void CallThreads::run(std::function<void()> job) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  bool spawn = st.idle <= st.jobs.size();  // every queued job needs a thread of its own
  st.jobs.push_back(std::move(job));
  if (!spawn) {
    st.cv.notify_one();
    return;
  }
  lock.unlock();
  std::thread([state = state_] { work(state); }).detach();
}

void CallThreads::work(const std::shared_ptr<State>& state) {
  constexpr auto kIdleLimit = std::chrono::seconds(10);
  constexpr std::size_t kMostIdle = 128;  // beyond this, a burst's extra threads end at once
  State& st = *state;
  std::unique_lock lock(st.mu);
  for (;;) {
    if (st.jobs.empty()) {
      if (st.idle >= kMostIdle) return;
      ++st.idle;
      bool got = st.cv.wait_for(lock, kIdleLimit, [&] { return !st.jobs.empty(); });
      --st.idle;
      if (!got) return;
    }
    std::function<void()> job = std::move(st.jobs.front());
    st.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the call held before waiting for the next
    lock.lock();
  }
}

core::Error CallServer::register_service(Service service) {
  if (services_.count(service.name) != 0)
    return core::make_error("rpc: service already defined: " + service.name);
  if (service.operations.empty())
    return core::make_error("rpc: service " + service.name + " has no operations");
  std::string name = service.name;
  services_.emplace(std::move(name), std::move(service));
  return {};
}

void CallServer::accept(int listen_fd) {
  const std::string where = "accept tcp " + local_address(listen_fd);
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted wait and a connection that the peer dropped while it
      // was queued are not failures of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      core::error_log().print("rpc.Serve: accept:" + where + ": accept4: " + errno_text(errno));
      return;
    }
    std::thread([this, fd] { serve_connection(fd); }).detach();
  }
}

namespace {

// Everything one connection owns; shared by its reading thread and its calls.
struct Connection {
  explicit Connection(int fd_in)
      : fd(fd_in),
        reader(fd_in),
        socket_writer(fd_in),
        writer(socket_writer),
        encoder(writer),
        decoder(reader) {}

  int fd;
  FdReader reader;
  FdWriter socket_writer;
  BufferedWriter writer;
  RecordEncoder encoder;
  RecordDecoder decoder;

  std::mutex reply_mu;  // held around each whole reply
  bool closed = false;  // guarded by reply_mu

  std::mutex inflight_mu;
  std::condition_variable inflight_cv;
  std::size_t inflight = 0;

  // Stops the connection at once. The descriptor itself is released only by
  // the reading thread, so that it is never reused under a blocked read.
  void close_locked() {
    if (closed) return;
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  void send_reply(const Request& req, const std::string& error, Call* call) {
    Response header;
    header.ServiceMethod = req.ServiceMethod;
    header.Seq = req.Seq;
    header.Error = error;
    std::lock_guard lock(reply_mu);
    core::Error e = encoder.encode(header);
    std::string_view what = "header";
    if (!e) {
      e = error.empty() && call != nullptr ? call->encode_result(encoder)
                                           : encoder.encode(Placeholder{});
      what = "body";
    }
    // A failed flush is not logged and leaves the connection open: the
    // writer keeps the failure, so later replies are lost the same way.
    if (writer.flush() || !e) return;
    core::error_log().print("rpc: cannot encode reply " + std::string(what) + ": " + e.text());
    close_locked();
  }
};

}  // namespace

void CallServer::serve_connection(int fd) {
  auto conn = std::make_shared<Connection>(fd);
  for (;;) {
    Request req;
    if (conn->decoder.decode(req)) break;

    std::string_view name = req.ServiceMethod;
    std::string failure;
    const Operation* op = nullptr;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
      failure = "rpc: service/method request ill-formed: " + req.ServiceMethod;
    } else {
      auto svc = services_.find(name.substr(0, dot));
      if (svc == services_.end()) {
        failure = "rpc: can't find service " + req.ServiceMethod;
      } else {
        auto it = svc->second.operations.find(name.substr(dot + 1));
        if (it == svc->second.operations.end()) {
          failure = "rpc: can't find method " + req.ServiceMethod;
        } else {
          op = &it->second;
        }
      }
    }
    if (op == nullptr) {
      (void)conn->decoder.skip();
      conn->send_reply(req, failure, nullptr);
      continue;
    }

    std::shared_ptr<Call> call = op->make_call();
    if (auto e = call->decode_argument(conn->decoder)) {
      conn->send_reply(req, e.text(), nullptr);
      continue;
    }
    {
      std::lock_guard lock(conn->inflight_mu);
      ++conn->inflight;
    }
    call_threads_.run([conn, call, req = std::move(req)] {
      core::Error e = call->run();
      conn->send_reply(req, e ? e.text() : std::string(), call.get());
      std::lock_guard lock(conn->inflight_mu);
      if (--conn->inflight == 0) conn->inflight_cv.notify_all();
    });
  }
  {
    std::unique_lock lock(conn->inflight_mu);
    conn->inflight_cv.wait(lock, [&] { return conn->inflight == 0; });
  }
  {
    std::lock_guard lock(conn->reply_mu);
    conn->close_locked();
  }
  ::close(fd);
}

}  // namespace fnsvc

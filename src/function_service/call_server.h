// Serves the run-time protocol's calls: accepts connections, reads each
// connection's calls in order, runs every call on a thread of its own and
// writes each reply whole as soon as its call is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "function_service/record_decoder.h"
#include "function_service/record_encoder.h"
#include "function_service/wire.h"

namespace fnsvc {

// Writes to a socket; a failed or short write is an error with the system's text.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Error write(std::string_view bytes) override;

 private:
  int fd_;
};

// Reads from a socket.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

// A 4096-byte write buffer that keeps its first write failure: once a flush
// has failed, every later write and flush fails the same way.
class BufferedWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kSize = 4096;
  explicit BufferedWriter(ByteWriter& out) : out_(out) { buf_.reserve(kSize); }
  core::Error write(std::string_view bytes) override;
  core::Error flush();

 private:
  ByteWriter& out_;
  std::string buf_;
  core::Error err_;
};

// One operation's records and code, made fresh for each call.
class Call {
 public:
  virtual ~Call() = default;
  virtual core::Error decode_argument(RecordDecoder& decoder) = 0;
  virtual core::Error run() = 0;
  virtual core::Error encode_result(RecordEncoder& encoder) = 0;
};

struct Operation {
  std::function<std::unique_ptr<Call>()> make_call;
};

// An operation taking an `Arg` and filling a fresh `Res`.
template <class Arg, class Res>
Operation make_operation(std::function<core::Error(const Arg&, Res&)> fn) {
  struct TypedCall final : Call {
    std::function<core::Error(const Arg&, Res&)>* fn;
    Arg arg{};
    Res res{};
    core::Error decode_argument(RecordDecoder& d) override { return d.decode(arg); }
    core::Error run() override { return (*fn)(arg, res); }
    core::Error encode_result(RecordEncoder& e) override { return e.encode(res); }
  };
  auto shared = std::make_shared<std::function<core::Error(const Arg&, Res&)>>(std::move(fn));
  return Operation{[shared] {
    auto c = std::make_unique<TypedCall>();
    c->fn = shared.get();
    return std::unique_ptr<Call>(std::move(c));
  }};
}

struct Service {
  std::string name;
  std::map<std::string, Operation, std::less<>> operations;
  // Keeps the object that carries the operations alive as long as the service.
  std::shared_ptr<const void> receiver;
};

// Runs each job on a thread of its own, with no limit on how many run at
// once. A thread whose job is done waits a while for the next one before it
// ends, so a busy function does not pay for a new thread on every call.
class CallThreads {
 public:
  void run(std::function<void()> job);

 private:
  // Shared with the threads, which may outlive this object while idle.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class CallServer {
 public:
  // Fails with "rpc: service already defined: NAME", or when the service has
  // no operations.
  core::Error register_service(Service service);

  // Serves the listening socket until accepting fails; logs the failure as
  // "rpc.Serve: accept:" followed by its text, then returns.
  void accept(int listen_fd);

  // Serves one accepted connection on the calling thread until its reading
  // stops and every call started on it has replied; then closes it.
  void serve_connection(int fd);

 private:
  std::map<std::string, Service, std::less<>> services_;
  CallThreads call_threads_;
};

}  // namespace fnsvc

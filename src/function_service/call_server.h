// Serves the run-time protocol's calls: accepts connections, reads each
// connection's calls in order, runs every call on a thread of its own and
// writes each reply whole as soon as its call is done.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "function_service/record_decoder.h"
#include "function_service/record_encoder.h"
#include "function_service/wire.h"

namespace fnsvc {

// Writes to a socket; a failed or short write is an error with the system's
// text. On a socket that does not wait, a write waits for room all the same.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Error write(std::string_view bytes) override;

 private:
  int fd_;
};

// Reads from a socket; one that does not wait and has no bytes yet gives
// would_block_error().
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
  // Frees the argument once the call has run: only the result is sent.
  virtual void release_argument() = 0;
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
    void release_argument() override { arg = Arg{}; }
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

// The most calls of one connection that may be started and not yet replied
// to. At the bound the connection is not read until replies have drained, so
// a peer that sends calls without reading replies is held back by TCP's own
// flow control instead of costing a thread and a reply per call. The Lambda
// service runs one invocation at a time on a connection, with the odd Ping
// beside it; 64 leaves room for twice the deepest pipelining benchmarked (32)
// while a connection costs at most 64 threads.
inline constexpr std::size_t kMaxCallsInFlight = 64;
// The memory that one connection's input may make the process hold: the
// argument messages of its calls in flight (a call holds a few times its
// argument while it runs), the message it is receiving when that does not fit
// the read-ahead, and its received definitions with their field maps. When
// the calls in flight hold it, the connection is not read until they reply;
// one call always starts. A message that could not fit even then is read and
// thrown away, and its call is answered with the decoder's failure for want
// of memory. Lambda's payloads reach 6 MB.
inline constexpr std::size_t kConnectionInputBytes = std::size_t{16} << 20;
// The memory that all connections together may hold in messages that have
// begun to arrive and do not fit a read-ahead. Over it, a connection whose
// message does not fit waits, unread, until others complete theirs or end;
// its room is taken whole when the message begins, so waiting holds nothing.
inline constexpr std::size_t kIncompleteInputBytes = std::size_t{64} << 20;

class Workers;

// Sets the C library's allocator so that memory freed after large payloads
// goes back to the system at once: blocks of 128 KiB and more are mapped on
// their own (a fixed threshold, which the library would otherwise raise after
// each large block freed), and threads share a few pools instead of keeping
// one each. Call once, early.
void return_freed_memory_promptly();

class CallServer {
 public:
  // Fails with "rpc: service already defined: NAME", or when the service has
  // no operations.
  core::Error register_service(Service service);

  // Serves the listening socket until accepting fails; logs the failure as
  // "rpc.Serve: accept:" followed by its text, then returns. Running out of
  // descriptors, buffers or memory is not such a failure: it is logged once,
  // with "; retrying in 100ms" after the text, and accepting goes on every
  // 100 ms until it succeeds again.
  void accept(int listen_fd);

  // Has one accepted connection served until its reading stops and every
  // call started on it has replied; then closes it. The socket must be
  // non-blocking (accept() makes it so): a thread reads it only while bytes
  // are there. False, with the connection closed, when no thread can serve it.
  bool serve(int fd);

  // Finds the operation that a call names, or the reply's error text.
  const Operation* find(std::string_view service_method, std::string& failure) const;

 private:
  std::map<std::string, Service, std::less<>> services_;
  std::shared_ptr<Workers> workers_;
};

}  // namespace fnsvc

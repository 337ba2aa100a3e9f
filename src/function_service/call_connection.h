// One connection of the call server: what it owns, and the reading of its
// calls within its bounds, shared by the connection's code and the threads
// that serve it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "function_service/call_server.h"
#include "function_service/runtime_records.h"

namespace fnsvc {

// One reply waiting to be written: the call's header, the failure text or
// empty, and the call whose result is the body (none for a failure found
// while reading).
struct Reply {
  Request req;
  std::string error;
  std::unique_ptr<Call> call;
  std::size_t argument_bytes = 0;  // the size of the call's argument message
};

// Where the reading of a connection's next call stands.
enum class Phase : std::uint8_t {
  header,    // reading a call header
  argument,  // reading the argument of the call found
  skip,      // reading and throwing away the argument of a call that failed
};

// Everything one connection owns. Whichever thread holds its reading role
// uses the decoder and the call being read; replies are written by one thread
// at a time. As the decoder's room it holds messages to the connection's and
// the process's bounds.
struct Connection final : MessageRoom, std::enable_shared_from_this<Connection> {
  Connection(const CallServer& s, Workers& w, core::UniqueFd fd_in)
      : server(s),
        workers(w),
        fd(std::move(fd_in)),
        reader(fd.get()),
        socket_writer(fd.get()),
        writer(socket_writer),
        encoder(writer),
        decoder(reader) {
    decoder.set_room(this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  Answer take(std::size_t bytes, std::size_t kept) override;
  void give(std::size_t bytes) override;

  const CallServer& server;
  Workers& workers;
  core::UniqueFd fd;
  FdReader reader;
  FdWriter socket_writer;
  BufferedWriter writer;
  RecordEncoder encoder;
  RecordDecoder decoder;
  // Keeps the connection alive while its socket is registered for reading.
  std::shared_ptr<Connection> self;
  // Counts the times the reading went back to the epoll set. The kernel
  // orders the thread that let go before the one that gets the socket's
  // event; this says so in a form that the thread sanitizer also follows.
  std::atomic<std::uint64_t> rearmed{0};

  // The reading role's own: the call being read, kept while its bytes arrive.
  Phase phase = Phase::header;
  Reply pending;
  std::size_t granted = 0;  // process-wide room granted while the connection waited

  std::mutex mu;
  std::size_t inflight = 0;        // calls started and failures found, not yet written
  std::size_t inflight_bytes = 0;  // the argument messages of the calls started
  bool paused = false;             // reading waits for replies to drain
  bool reading_done = false;
  bool finished = false;
  bool writing = false;       // a thread is writing the queued replies
  std::vector<Reply> queued;  // replies waiting for that thread
  std::vector<Reply> batch;   // the replies being written, the writer's own

  std::mutex reply_mu;  // held around the writing of replies
  bool closed = false;  // guarded by reply_mu

  // Stops the connection at once; its descriptor is closed by finish().
  void close_locked() {
    if (closed) return;
    closed = true;
    ::shutdown(fd.get(), SHUT_RDWR);
  }

  void finish();

  void encode_reply(Reply& r);
};

// Runs on the thread that holds the connection's reading role: reads calls
// until one can run, passes the reading on and runs that call here. Returns
// as soon as the bytes run out, keeping what was read of the call.
void read_calls(const std::shared_ptr<Connection>& conn);

}  // namespace fnsvc

#include "function_service/call_connection.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/logger.h"
#include "function_service/call_workers.h"
#include "function_service/fixed_texts.h"

namespace fnsvc {

namespace {

core::Error out_of_memory_error() {
  return core::make_error(std::string(texts::kConnectionOutOfMemory));
}

}  // namespace

Connection::~Connection() {
  // The message in progress gives its room back while the connection, its
  // room, is still whole.
  decoder.release_message();
  workers.connection_ended(sizeof(Connection) + kReadAheadBytes + BufferedWriter::kSize);
}

MessageRoom::Answer Connection::take(std::size_t bytes, std::size_t kept) {
  if (granted != 0) {
    // Taken for it while it waited.
    granted = 0;
    return Answer::granted;
  }
  if (kept > kConnectionInputBytes || bytes > kConnectionInputBytes - kept) return Answer::never;
  {
    std::lock_guard lock(mu);
    if (inflight > 0 &&
        bytes + kept > kConnectionInputBytes - std::min(inflight_bytes, kConnectionInputBytes)) {
      paused = true;  // the reply that drains it passes the reading on
      return Answer::later;
    }
  }
  return workers.take_input(shared_from_this(), bytes) ? Answer::granted : Answer::later;
}

void Connection::give(std::size_t bytes) {
  workers.give_input(bytes);
}

namespace {

void send_reply(const std::shared_ptr<Connection>& conn, Reply reply, bool counted);
void run_call(const std::shared_ptr<Connection>& conn, Reply reply);

// Reading stops: the connection ends once its started calls have replied.
void stop_reading(const std::shared_ptr<Connection>& conn) {
  conn->workers.remove(*conn);
  conn->decoder.release_message();
  conn->pending = Reply{};
  std::shared_ptr<Connection> keep = std::move(conn->self);
  bool finish = false;
  {
    std::lock_guard lock(conn->mu);
    conn->reading_done = true;
    finish = conn->inflight == 0 && !conn->finished;
    if (finish) conn->finished = true;
  }
  if (finish) conn->finish();
}

// The decode stopped before its bytes or its room were there: true when it
// did, and then the reading is parked where it will be taken up again.
bool parked(const std::shared_ptr<Connection>& conn, const core::Error& e) {
  if (is_would_block(e)) {
    conn->workers.rearm(conn);
    return true;
  }
  // Whoever frees the room passes the reading on.
  return is_waiting_for_room(e);
}

}  // namespace

void read_calls(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    if (conn->phase == Phase::header) {
      std::lock_guard lock(conn->mu);
      if (conn->inflight >= kMaxCallsInFlight || conn->inflight_bytes >= kConnectionInputBytes) {
        conn->paused = true;  // the reply that drains it passes the reading on
        return;
      }
    }
    Reply reply;
    try {
      switch (conn->phase) {
        case Phase::header: {
          core::Error e = conn->decoder.decode(conn->pending.req);
          if (e) {
            if (!parked(conn, e)) stop_reading(conn);
            return;
          }
          const Operation* op =
              conn->server.find(conn->pending.req.ServiceMethod, conn->pending.error);
          if (op == nullptr) {
            conn->phase = Phase::skip;
          } else {
            conn->pending.call = op->make_call();
            conn->phase = Phase::argument;
          }
          continue;
        }
        case Phase::skip: {
          core::Error e = conn->decoder.skip();
          if (e && parked(conn, e)) return;  // another failure is ignored
          conn->phase = Phase::header;
          send_reply(conn, std::exchange(conn->pending, Reply{}), false);
          continue;
        }
        case Phase::argument:
          break;
      }
      core::Error e = conn->pending.call->decode_argument(conn->decoder);
      if (e && parked(conn, e)) return;
      conn->phase = Phase::header;
      reply = std::exchange(conn->pending, Reply{});
      if (e) {
        reply.error = e.text();
        reply.call.reset();
        send_reply(conn, std::move(reply), false);
        continue;
      }
      reply.argument_bytes = conn->decoder.message_bytes();
    } catch (const std::bad_alloc&) {
      // What this connection asked for cannot be had: it ends, the process goes on.
      stop_reading(conn);
      return;
    }
    {
      std::lock_guard lock(conn->mu);
      ++conn->inflight;
      conn->inflight_bytes += reply.argument_bytes;
    }
    conn->workers.call_begun();
    try {
      conn->workers.pass_reading_on(conn);
    } catch (const std::bad_alloc&) {
      // No other thread took the reading: the connection ends after this
      // call's reply.
      stop_reading(conn);
    }
    run_call(conn, std::move(reply));
    return;
  }
}

namespace {

// A call whose reply could not be queued: its peer would wait for that reply
// for ever, so the connection closes; the call leaves the count.
void drop_call(const std::shared_ptr<Connection>& conn, std::size_t argument_bytes) noexcept {
  {
    std::lock_guard lock(conn->reply_mu);
    conn->close_locked();
  }
  bool finish = false;
  {
    std::lock_guard lock(conn->mu);
    --conn->inflight;
    conn->inflight_bytes -= argument_bytes;
    if (conn->reading_done && conn->inflight == 0 && !conn->finished) {
      conn->finished = true;
      finish = true;
    }
  }
  if (finish) conn->finish();
}

// Runs one call and queues its reply, on the thread that read it; the
// reading is another thread's by now, so a fault here ends only the call.
void run_call(const std::shared_ptr<Connection>& conn, Reply reply) {
  Workers& workers = conn->workers;
  const std::size_t argument_bytes = reply.argument_bytes;
  try {
    // The call may take long: someone else waits for sockets meanwhile.
    (void)workers.ensure_poller();
    core::Error ran = reply.call->run();
    reply.call->release_argument();
    if (ran) reply.error = ran.text();
  } catch (const std::bad_alloc&) {
    drop_call(conn, argument_bytes);
    workers.call_ended(argument_bytes);
    return;
  }
  send_reply(conn, std::move(reply), true);
  workers.call_ended(argument_bytes);
}

// Queues the reply; the first thread to find no writer at work writes every
// queued reply, so a replying call never waits behind another's write.
// `counted`: the reply's call is already among the connection's in-flight.
void send_reply(const std::shared_ptr<Connection>& conn, Reply reply, bool counted) {
  const std::size_t argument_bytes = reply.argument_bytes;
  try {
    std::lock_guard lock(conn->mu);
    conn->queued.push_back(std::move(reply));  // first: a failure changes nothing
    if (!counted) ++conn->inflight;
    if (conn->writing) return;
    conn->writing = true;
  } catch (const std::bad_alloc&) {
    if (!counted) throw;  // the reader ends the connection
    drop_call(conn, argument_bytes);
    return;
  }
  for (;;) {
    {
      std::lock_guard lock(conn->mu);
      if (conn->queued.empty()) {
        conn->writing = false;
        return;
      }
      conn->batch.swap(conn->queued);
    }
    {
      std::lock_guard lock(conn->reply_mu);
      for (Reply& r : conn->batch) conn->encode_reply(r);
      (void)conn->writer.flush();
    }
    const std::size_t written = conn->batch.size();
    std::size_t bytes = 0;
    for (const Reply& r : conn->batch) bytes += r.call != nullptr ? r.argument_bytes : 0;
    conn->batch.clear();  // the calls' records go before anything else happens
    bool resume = false;
    bool finish = false;
    {
      std::lock_guard lock(conn->mu);
      conn->inflight -= written;
      conn->inflight_bytes -= bytes;
      if (conn->paused && conn->inflight < kMaxCallsInFlight &&
          conn->inflight_bytes < kConnectionInputBytes) {
        conn->paused = false;
        resume = true;
      }
      if (conn->reading_done && conn->inflight == 0 && !conn->finished) {
        conn->finished = true;
        finish = true;
      }
    }
    if (resume) conn->workers.pass_reading_on(conn);
    if (finish) conn->finish();
  }
}

}  // namespace

void Connection::finish() {
  {
    std::lock_guard lock(reply_mu);
    close_locked();
  }
  fd.reset();
}

// Encodes one reply into the connection's buffer; called with reply_mu held.
void Connection::encode_reply(Reply& r) {
  Response header;
  header.ServiceMethod = std::move(r.req.ServiceMethod);
  header.Seq = r.req.Seq;
  header.Error = std::move(r.error);
  bool header_done = false;
  core::Error e;
  try {
    e = encoder.encode(header);
    if (!e) {
      header_done = true;
      if (header.Error.empty() && r.call != nullptr) {
        e = r.call->encode_result(encoder);
      } else {
        e = encoder.encode(Placeholder{});
      }
    }
  } catch (const std::bad_alloc&) {
    e = out_of_memory_error();
  }
  if (!e) return;
  // A failed flush is not logged and leaves the connection open: the writer
  // keeps the failure, so later replies are lost the same way.
  if (writer.flush()) return;
  core::error_log().print(
      std::string(header_done ? texts::kCannotEncodeBody : texts::kCannotEncodeHeader) + e.text());
  close_locked();
}

}  // namespace fnsvc

/*
 * Caches credentials from one source and makes concurrent callers share a single fetch. get
 * returns the cached value while it is fresh; otherwise the first caller creates a Flight and
 * starts the fetch, on a thread of its own when the source may block, and every caller then waits
 * on the shared condition variable until that flight is done or its own context ends. State is
 * held through a shared pointer, so a detached fetch thread can finish and fill the cache after
 * the Credentials object is gone. Fields of State and Flight are touched only under State::mu.
 */
#include "aws_client/config/credentials.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"

namespace aws {

namespace {

// One fetch's outcome, held by every caller that waited on it; it outlives State::flight, which is
// cleared when the fetch ends so that the next stale get starts a new one.
struct Flight {
  bool done = false;
  core::Result<CredentialsValue> result;
};

}  // namespace

struct Credentials::State {
  std::shared_ptr<CredentialSource> source;
  NowFn now;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<FetchedCredentials> cached;
  std::shared_ptr<Flight> flight;  // the fetch in progress, if any

  // A value counts as expired from the instant now reaches expires_at. An unusable cached value is
  // never fresh, so each get refetches.
  bool fresh() const {
    return cached && cached->value.usable() &&
           !(cached->expires_at && now() >= *cached->expires_at);
  }

  // The source's fetch runs without the lock, so fresh reads are not held up. Only a success
  // replaces the cache; after a failure the old value stays stored but is not fresh.
  static void run_fetch(const std::shared_ptr<State>& st, const std::shared_ptr<Flight>& flight) {
    core::Result<FetchedCredentials> r = st->source->fetch();
    std::lock_guard lock(st->mu);
    if (r.ok()) {
      flight->result.value = r.value.value;
      st->cached = std::move(r.value);
    } else {
      flight->result.error = std::move(r.error);
    }
    flight->done = true;
    st->flight.reset();
    st->cv.notify_all();
  }
};

Credentials::Credentials(std::shared_ptr<CredentialSource> source, NowFn now)
    : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
  state_->now = std::move(now);
}

Credentials::~Credentials() = default;

const CredentialSource& Credentials::source() const {
  return *state_->source;
}

core::Result<CredentialsValue> Credentials::get(const core::ContextPtr& ctx) {
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fresh()) return {state_->cached->value, {}};
    if (!state_->flight) {
      state_->flight = std::make_shared<Flight>();
      start = true;
    }
    flight = state_->flight;
  }
  if (start) {
    if (!state_->source->may_block()) {
      State::run_fetch(state_, flight);
    } else {
      // The fetch outlives any one caller: it holds the state itself.
      try {
        std::thread([st = state_, flight] { State::run_fetch(st, flight); }).detach();
      } catch (const std::system_error& e) {
        // No thread: this fetch fails and the next caller tries again.
        std::lock_guard lock(state_->mu);
        flight->result.error = core::make_error(texts::kCannotStartFetch + std::string(e.what()));
        flight->done = true;
        state_->flight.reset();
      }
    }
  }

  // Registered before taking the lock: an ended context runs it at once here.
  std::weak_ptr<State> weak = state_;
  auto wakeup = ctx->on_done([weak] {
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    }
  });
  core::Result<CredentialsValue> out;
  bool canceled = false;
  {
    std::unique_lock lock(state_->mu);
    // The predicate also checks ctx->done(), which the on_done callback wakes, so a caller whose
    // context ends leaves while the flight goes on.
    state_->cv.wait(lock, [&] { return flight->done || ctx->done(); });
    if (flight->done) {
      out = flight->result;
    } else {
      canceled = true;
    }
  }
  ctx->remove_wakeup(wakeup);
  if (canceled) return core::fail<CredentialsValue>(request_canceled(ctx->err()));
  return out;
}

void Credentials::expire() {
  std::lock_guard lock(state_->mu);
  state_->cached.reset();
}

}  // namespace aws

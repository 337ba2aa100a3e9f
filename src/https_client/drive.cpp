// The loop that drives the multi handle on one exchange's thread at a time,
// its steps in each turn, and the hand-off to another exchange's thread.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "https_client/client_impl.h"

namespace https {

void Client::Impl::drive(Transfer* own, bool handed_on) {
  // However the loop is left, the handle passes on: a thread still counted
  // as the driver after it has gone would leave every later transfer
  // waiting for ever.
  struct PassOn {
    Impl* impl;
    Transfer* own;
    ~PassOn() { impl->pass_on(own); }
  } pass_on_at_exit{this, own};

  std::vector<Transfer*> starts;
  std::vector<std::uint64_t> cancels;
  // The thread that passed the handle on had just run it: wait for news
  // first (a transfer added since makes the wait end at once). Running
  // curl_multi_perform again at once would only walk every transfer for
  // nothing.
  bool perform = !handed_on;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      starts.swap(to_start);
      cancels.swap(to_cancel);
    }
    for (Transfer* t : starts) {
      // A context that ended before its transfer began.
      if (t->ctx->done()) {
        t->canceled = true;
        t->failure = t->ctx->err();
        complete(t);
        continue;
      }
      guarded_step(t, [&] { begin(t); });
    }
    starts.clear();
    for (std::uint64_t id : cancels) {
      auto it = active.find(id);
      if (it == active.end()) continue;
      Transfer* t = it->second;
      t->canceled = true;
      guarded_step(t, [&] { finish(t, CURLE_ABORTED_BY_CALLBACK); });
    }
    cancels.clear();
    take_lookups();
    if (cancel_lost.exchange(false)) cancel_ended();
    // Only this thread sets `done` on its own transfer.
    if (own->done) break;

    ++turn;
    resume_paused();
    if (perform) {
      limit_pool();
      int running_handles = 0;
      curl_multi_perform(multi.get(), &running_handles);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* t = static_cast<Transfer*>(priv);
        CURLcode result = msg->data.result;
        guarded_step(t, [&] { finish(t, result); });
      }
      end_stopped();
    }
    perform = true;
    check_handshakes();
    expire_lookups();
    start_due_resends();
    decode_waiting();
    end_whole_due();
    if (own->done) break;

    int wait_ms = 3600 * 1000;
    auto now = Clock::now();
    auto wait_until = [&](Clock::time_point when) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    };
    for (Transfer* t : handshaking) {
      if (t->handshake_deadline) wait_until(*t->handshake_deadline);
    }
    for (Transfer* t : looking_up) wait_until(t->dial_began + options.connect_timeout);
    for (Transfer* t : resend_waiting) wait_until(*t->resend_at);
    for (Transfer* t : whole_waiting) wait_until(t->whole_at);
    // Gzip input waiting for its next slice, or a body paused for its next
    // share: look at the sockets and go on.
    if (!decoding.empty() || !paused.empty()) wait_ms = 0;
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
}

// Cancels every transfer whose context has ended.
void Client::Impl::cancel_ended() {
  for (;;) {
    auto it = std::find_if(active.begin(), active.end(), [](const auto& kv) {
      return !kv.second->canceled && kv.second->ctx->done();
    });
    if (it == active.end()) break;
    Transfer* t = it->second;
    t->canceled = true;
    guarded_step(t, [&] { finish(t, CURLE_ABORTED_BY_CALLBACK); });
  }
}

// Passes the handle on to the thread of a transfer still in flight, if any.
void Client::Impl::pass_on(Transfer* own) noexcept {
  // Only when a fault left the loop: the own transfer goes with it.
  if (!own->done) abandon(own, internal_fault);
  std::lock_guard<std::mutex> lock(mu);
  Transfer* next = nullptr;
  if (!to_start.empty()) {
    next = to_start.front();
  } else if (!active.empty()) {
    next = active.begin()->second;
  }
  running = next != nullptr;
  if (next != nullptr) {
    next->lead = true;
    next->cv.notify_one();
  }
}

void Client::Impl::check_handshakes() {
  // One at a time: finishing a transfer changes the list.
  for (;;) {
    auto now = Clock::now();
    auto expired = std::find_if(handshaking.begin(), handshaking.end(), [&](Transfer* t) {
      return t->handshake_deadline && *t->handshake_deadline <= now;
    });
    if (expired == handshaking.end()) break;
    Transfer* t = *expired;
    handshaking.erase(expired);
    t->handshake_timed_out = true;
    guarded_step(t, [&] { finish(t, CURLE_OPERATION_TIMEDOUT); });
  }
  handshaking.erase(std::remove_if(handshaking.begin(), handshaking.end(),
                                   [](Transfer* t) { return !t->handshake_deadline; }),
                    handshaking.end());
}

// Ends the transfers that a callback without an abort code of its own
// (on_debug) has stopped.
void Client::Impl::end_stopped() {
  if (!stop_noted) return;
  stop_noted = false;
  for (;;) {
    auto it = std::find_if(active.begin(), active.end(),
                           [](const auto& kv) { return kv.second->stopped && kv.second->easy; });
    if (it == active.end()) break;
    Transfer* t = it->second;
    guarded_step(t, [&] { finish(t, CURLE_WRITE_ERROR); });
  }
}

// One slice of gzip decoding for each transfer with input waiting, so that
// no body holds up the others for long.
void Client::Impl::decode_waiting() {
  for (std::size_t i = 0; i < decoding.size();) {
    Transfer* t = decoding[i];
    guarded_step(t, [&] { decode_step(t); });
    if (i < decoding.size() && decoding[i] == t) ++i;
  }
}

// Resumes the transfers that took their share in the last turn; each may
// pause again at once.
void Client::Impl::resume_paused() {
  if (paused.empty()) return;
  resuming.swap(paused);
  for (std::size_t i = 0; i < resuming.size();) {
    Transfer* t = resuming[i];
    if (t->paused && t->easy) {
      t->paused = false;
      guarded_step(t, [&] {
        // The bytes held back are handed over here; when that ends the
        // transfer, libcurl only says so and leaves it to this loop.
        CURLcode rc = curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        if (rc != CURLE_OK || t->stopped) finish(t, rc != CURLE_OK ? rc : CURLE_WRITE_ERROR);
      });
    }
    if (i < resuming.size() && resuming[i] == t) ++i;
  }
  resuming.clear();
}

void Client::Impl::decode_step(Transfer* t) {
  decode_slice(t);
  if (!t->stopped && !t->body_whole && t->gunzip->pending()) return;
  drop(decoding, t);
  t->decode_queued = false;
  if (!t->easy) {
    conclude(t);  // libcurl had ended: the body is complete now
  } else if (t->stopped) {
    finish(t, CURLE_WRITE_ERROR);
  } else if (t->body_whole) {
    note_whole(t);
  }
}

// A body found whole while its transfer goes on: it ends at the next bytes,
// or, when it does not end by itself, after kWholeGrace.
void Client::Impl::note_whole(Transfer* t) {
  t->whole_at = Clock::now() + kWholeGrace;
  whole_waiting.push_back(t);
}

void Client::Impl::end_whole_due() {
  for (;;) {
    auto now = Clock::now();
    auto due = std::find_if(whole_waiting.begin(), whole_waiting.end(),
                            [&](Transfer* t) { return t->whole_at <= now; });
    if (due == whole_waiting.end()) break;
    Transfer* t = *due;
    whole_waiting.erase(due);
    guarded_step(t, [&] { finish(t, CURLE_WRITE_ERROR); });
  }
}

}  // namespace https

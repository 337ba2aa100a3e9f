// The transport's own re-sends of a request that never reached the server.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>

#include "https_client/client_impl.h"

namespace https {

namespace {

// Waits before the transport's own re-sends of a request that never reached
// the server: the first goes at once.
constexpr int kResendWaits[] = {0, 1, 2, 4, 8, 16, 32};
constexpr int kMaxResends = static_cast<int>(std::size(kResendWaits));

}  // namespace

// A request that never reached the server goes again: at once, then after
// growing waits; a connection that died unnoticed is not taken again for it.
// False when the failure stands.
bool Client::Impl::resend(Transfer* t, CURLcode code) {
  if (t->resends >= kMaxResends) return false;
  Unprocessed why = unprocessed_failure(t, code);
  // A re-send that libcurl was about to make at once, held back for its wait.
  if (t->unsent_cause) why = t->refused_seen ? Unprocessed::refused : Unprocessed::dead_connection;
  if (why == Unprocessed::no) return false;
  t->fresh_connect = why == Unprocessed::dead_connection;
  put_back(t, false);

  t->errbuf[0] = '\0';
  t->attempts = 0;
  t->last_attempt_h2 = false;
  t->local_addr.clear();
  t->remote_addr.clear();
  t->unsent_cause = core::Error();
  t->refused_seen = false;
  t->in_request = false;
  t->at_status_line = true;
  t->connect_sent = false;
  t->connect_answered = false;
  t->connect_reason.clear();
  t->connect_malformed = false;
  t->malformed_status_line.reset();
  t->cur_status = 0;
  t->cur_reason.clear();
  t->cur_headers.clear();
  t->answer = Answer{};
  t->gunzip.reset();
  t->body_received = 0;
  t->body_pieces.clear();
  t->body_size = 0;
  t->body_end.reset();
  t->body_whole = false;
  t->end_error = core::Error();
  t->tls_contexts = 0;
  t->proxy_hop_up = false;
  t->handshake_deadline.reset();
  t->stream_id = 0;

  int wait = kResendWaits[t->resends++];
  if (wait == 0) {
    begin(t);
    return true;
  }
  // Lengthened at random by less than a tenth, in whole seconds.
  std::uniform_real_distribution<double> tenth(0.0, 0.1);
  std::chrono::seconds seconds(static_cast<long>(wait * (1.0 + tenth(resend_jitter))));
  std::chrono::milliseconds pause = seconds;
  if (options.resend_wait) pause = options.resend_wait(seconds);
  t->resend_at = Clock::now() + pause;
  resend_waiting.push_back(t);
  return true;
}

bool resend_may_go_at_once(const Transfer& t) {
  return t.resends < kMaxResends && kResendWaits[t.resends] == 0;
}

void Client::Impl::start_due_resends() {
  for (;;) {
    auto now = Clock::now();
    auto due = std::find_if(resend_waiting.begin(), resend_waiting.end(),
                            [&](Transfer* t) { return *t->resend_at <= now; });
    if (due == resend_waiting.end()) break;
    Transfer* t = *due;
    resend_waiting.erase(due);
    t->resend_at.reset();
    guarded_step(t, [&] { begin(t); });
  }
}

}  // namespace https

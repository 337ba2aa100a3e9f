// Reading an answer's body: the bound on its size, gzip decoding in slices
// and the caller's end test.

#include <algorithm>
#include <string>
#include <string_view>

#include "https_client/client_impl.h"

namespace https {

namespace {

core::Error too_large(bool decoded) {
  return core::make_error(std::string(decoded ? "decompressed answer body" : "answer body") +
                          " exceeds the limit of " + std::to_string(kMaxAnswerBody) + " bytes");
}

}  // namespace

bool take_body(Transfer* t, const char* data, std::size_t len) {
  if (t->stopped || t->body_whole) return false;
  if (len > kMaxAnswerBody - t->body_received) {
    t->stop(too_large(false));
    return false;
  }
  t->body_received += len;
  if (t->gunzip) {
    t->gunzip->add(data, len);
    decode_slice(t);
    if (t->stopped) return false;
    if (t->body_whole) {
      t->impl->note_whole(t);
    } else if (t->gunzip->pending() && !t->decode_queued) {
      // The rest is decoded by the driving loop, a slice per turn.
      t->impl->decoding.push_back(t);
      t->decode_queued = true;
    }
    return true;
  }
  t->answer.body.append(data, len);
  if (t->body_end && t->body_end->whole(std::string_view(data, len))) {
    t->body_whole = true;
    t->impl->note_whole(t);
  }
  return true;
}

void decode_slice(Transfer* t) {
  std::string& body = t->answer.body;
  const std::size_t before = body.size();
  // One byte past the bound tells a body that exceeds it.
  const std::size_t room = kMaxAnswerBody - std::min(before, kMaxAnswerBody);
  if (!t->gunzip->decode(body, std::min(kDecodeSlice, room + 1))) {
    t->stop(core::make_error(t->gunzip->error()));
    return;
  }
  if (body.size() > kMaxAnswerBody) {
    t->stop(too_large(true));
    return;
  }
  if (t->body_end && body.size() > before &&
      t->body_end->whole(std::string_view(body).substr(before))) {
    t->body_whole = true;
  }
}

}  // namespace https

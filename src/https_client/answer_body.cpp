// Reading an answer's body: the bound on its size, gzip decoding in slices
// and the caller's end test.

#include <algorithm>
#include <string>
#include <string_view>

#include "https_client/client_impl.h"
#include "https_client/texts.h"

namespace https {

namespace {

core::Error too_large(bool decoded) {
  return core::make_error(texts::body_limit(decoded, kMaxAnswerBody));
}

// The last piece of the body with room for `len` more bytes (at most a
// piece's worth), made when there is none.
std::string& piece_for(Transfer* t, std::size_t len) {
  auto& pieces = t->body_pieces;
  if (pieces.empty() || pieces.back().capacity() - pieces.back().size() < len) {
    pieces.emplace_back();
    pieces.back().reserve(std::max(kBodyPiece, len));
  }
  return pieces.back();
}

}  // namespace

std::size_t take_body(Transfer* t, const char* data, std::size_t len) {
  if (t->stopped || t->body_whole || t->discarding) return 0;
  if (t->intake_turn != t->impl->turn) {
    t->intake_turn = t->impl->turn;
    t->intake = 0;
  }
  // Past its share of this turn, or with gzip input still waiting for its
  // slices, the transfer waits: libcurl keeps the bytes and hands them over
  // again when it is resumed in the next turn.
  if (t->intake >= kTurnIntake || (t->gunzip && t->gunzip->waiting() >= kTurnIntake)) {
    t->impl->paused.push_back(t);
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (len > kMaxAnswerBody - t->body_received) {
    t->stop(too_large(false));
    return 0;
  }
  t->intake += len;
  t->body_received += len;
  if (t->gunzip) {
    // Decoded by the driving loop, a slice per turn: libcurl may hand over
    // many pieces in one call, and a thousandfold expansion of them all at
    // once would hold up every other transfer.
    t->gunzip->add(data, len);
    if (!t->decode_queued) {
      t->impl->decoding.push_back(t);
      t->decode_queued = true;
    }
    return len;
  }
  piece_for(t, len).append(data, len);
  t->body_size += len;
  if (t->body_end && t->body_end->whole(std::string_view(data, len))) {
    t->body_whole = true;
    t->impl->note_whole(t);
  }
  return len;
}

void decode_slice(Transfer* t) {
  // One byte past the bound tells a body that exceeds it.
  const std::size_t most =
      std::min(kDecodeSlice, kMaxAnswerBody - std::min(t->body_size, kMaxAnswerBody) + 1);
  std::string& piece = piece_for(t, most);
  const std::size_t before = piece.size();
  if (!t->gunzip->decode(piece, most)) {
    t->stop(core::make_error(t->gunzip->error()));
    return;
  }
  t->body_size += piece.size() - before;
  if (t->body_size > kMaxAnswerBody) {
    t->stop(too_large(true));
    return;
  }
  if (t->body_end && piece.size() > before &&
      t->body_end->whole(std::string_view(piece).substr(before))) {
    t->body_whole = true;
  }
}

void join_body(Transfer* t) {
  auto& pieces = t->body_pieces;
  if (pieces.size() == 1) {
    t->answer.body = std::move(pieces.front());
  } else if (!pieces.empty()) {
    t->answer.body.reserve(t->body_size);
    for (const auto& piece : pieces) t->answer.body += piece;
  }
  pieces.clear();
}

}  // namespace https

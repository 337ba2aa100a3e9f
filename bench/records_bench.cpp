// Decode + encode of invocation payloads: a long text, a large body of keys
// that fill no field, and the typical small event.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "records/records.h"

namespace {

// About `size` bytes: {"Comment":"<ASCII prose>","Number":17,"WaitTime":3}.
std::string long_comment_payload(std::size_t size) {
  static constexpr std::string_view kProse =
      "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. ";
  // Only whole copies of kProse are appended, so the comment never exceeds size. kProse is 86
  // bytes, so 6 << 20 = 6291456 gives 73156 copies, or 6291416 bytes. With the 39-byte wrapper the
  // payload is 6291455 bytes.
  std::string comment;
  comment.reserve(size);
  while (comment.size() + kProse.size() <= size) comment += kProse;
  return "{\"Comment\":\"" + comment + "\",\"Number\":17,\"WaitTime\":3}";
}

// About `size` bytes of members that fill no field, with nested arrays and
// objects, around the three known keys.
std::string unknown_keys_payload(std::size_t size) {
  std::string p = "{\"Comment\":\"Insert your JSON here\",\"Number\":17";
  // Members are appended until p reaches size, so the result can exceed size by up to one member
  // plus the closing text.
  for (int i = 0; p.size() < size; ++i) {
    // Each key is distinct (key0, key1, ...) and holds nested objects, mixed-type arrays and
    // escaped quotes, so decoding must walk all of it.
    p += ",\"key" + std::to_string(i) + "\":{\"id\":" + std::to_string(i * 7919) +
         ",\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"nested\":{\"values\":[1,-2.5,3e10,true,"
         "false,null],\"inner\":[[0,1],[2,{\"deep\":\"text with \\\"quotes\\\"\"}]]},"
         "\"note\":\"a fairly ordinary sentence of text\"}";
  }
  return p + ",\"WaitTime\":3}";
}

// Each iteration decodes into a new Event and encodes it back. Bytes processed counts only the
// input payload, not the encoded text.
void run(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    records::Event event;
    // A true result from decode_event is taken as failure and ends the process, so a payload that
    // fails to decode is never timed.
    if (records::decode_event(payload, event)) std::abort();
    std::string text = records::encode_event(event);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
}

// The same as run without the encode step. DoNotOptimize on the event keeps the decode from being
// removed.
void decode_only(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    records::Event event;
    if (records::decode_event(payload, event)) std::abort();
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
}

void BM_LongComment(benchmark::State& state) {
  // The payload is static, so it is built once, on first use, outside the timed loop.
  static const std::string payload = long_comment_payload(6 << 20);
  run(state, payload);
}
BENCHMARK(BM_LongComment);

void BM_UnknownKeys(benchmark::State& state) {
  static const std::string payload = unknown_keys_payload(1 << 20);
  run(state, payload);
}
BENCHMARK(BM_UnknownKeys);

void BM_TypicalEvent(benchmark::State& state) {
  static const std::string payload =
      R"({"Comment":"Insert your JSON here","Number":17,"WaitTime":3})";
  run(state, payload);
}
BENCHMARK(BM_TypicalEvent);

void BM_LongCommentDecodeOnly(benchmark::State& state) {
  // This static is separate from the one in BM_LongComment, so a second 6 MiB payload is built
  // here.
  static const std::string payload = long_comment_payload(6 << 20);
  decode_only(state, payload);
}
BENCHMARK(BM_LongCommentDecodeOnly);

void BM_UnknownKeysDecodeOnly(benchmark::State& state) {
  static const std::string payload = unknown_keys_payload(1 << 20);
  decode_only(state, payload);
}
BENCHMARK(BM_UnknownKeysDecodeOnly);

void BM_EncodeResponse(benchmark::State& state) {
  // The body is encoded once before the loop, so only encode_response is timed.
  const std::string body = records::encode_event(records::Event{"Insert <your> JSON here", 17, 3});
  for (auto _ : state) {
    std::string out = records::encode_response(records::ProxyResponse{200, std::nullopt, body});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeResponse);

}  // namespace

BENCHMARK_MAIN();

// Encoding and decoding of the Invoke records with a large and a small payload,
// against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "function_service/record_decoder.h"
#include "function_service/record_encoder.h"
#include "function_service/runtime_records.h"

namespace {

using namespace fnsvc;

constexpr std::size_t kLarge = std::size_t{6} << 20;
constexpr std::size_t kSmall = 60;

// Counts what it is given and keeps nothing, like a socket that never blocks.
class DiscardWriter final : public ByteWriter {
 public:
  core::Error write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  std::size_t written = 0;
};

class CollectWriter final : public ByteWriter {
 public:
  core::Error write(std::string_view bytes) override {
    messages.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> messages;
};

// Serves the definitions once, then the same value message for ever.
class LoopReader final : public ByteReader {
 public:
  LoopReader(std::string first, std::string repeated)
      : first_(std::move(first)), repeated_(std::move(repeated)) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::string& src = in_first_ ? first_ : repeated_;
    const std::size_t k = std::min(n, src.size() - pos_);
    std::memcpy(buf, src.data() + pos_, k);
    pos_ += k;
    if (pos_ == src.size()) {
      in_first_ = false;
      pos_ = 0;
    }
    return {k, {}};
  }

 private:
  std::string first_;
  std::string repeated_;
  bool in_first_ = true;
  std::size_t pos_ = 0;
};

InvokeRequest make_request(std::size_t payload) {
  InvokeRequest r;
  r.Payload.assign(payload, 'x');
  r.RequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  r.XAmznTraceId = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1";
  r.Deadline = {1'700'000'000, 250'000'000};
  r.InvokedFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:starter";
  return r;
}

InvokeResponse make_response(std::size_t payload) {
  InvokeResponse r;
  r.Payload.assign(payload, 'y');
  return r;
}

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<char> src(n, 'x');
  std::vector<char> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <class T>
void encode_bench(benchmark::State& state, const T& value, std::size_t payload) {
  DiscardWriter out;
  RecordEncoder enc(out);
  if (enc.encode(value)) state.SkipWithError("encode failed");  // definitions go out here
  for (auto _ : state) {
    benchmark::DoNotOptimize(enc.encode(value));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
}

// With `reuse`, one target takes every value, so its strings keep their room
// and only the decoder's own work is measured.
template <class T>
void decode_bench(benchmark::State& state, const T& value, std::size_t payload,
                  bool reuse = false) {
  TypeRegistry registry;
  CollectWriter out;
  RecordEncoder enc(out, registry);
  (void)enc.encode(value);
  std::string defs;
  for (std::size_t i = 0; i + 1 < out.messages.size(); ++i) defs += out.messages[i];
  LoopReader in(defs, out.messages.back());
  RecordDecoder dec(in);
  {
    T first;
    if (dec.decode(first)) state.SkipWithError("decode failed");
  }
  T kept;
  for (auto _ : state) {
    T fresh;  // a fresh record per call, as the call server makes one
    T& target = reuse ? kept : fresh;
    if (dec.decode(target)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(target);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
}

void BM_EncodeInvokeResponse(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  encode_bench(state, make_response(n), n);
}
void BM_EncodeInvokeRequest(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  encode_bench(state, make_request(n), n);
}
void BM_DecodeInvokeRequest(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  decode_bench(state, make_request(n), n);
}
void BM_DecodeInvokeRequestReusedTarget(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  decode_bench(state, make_request(n), n, true);
}
void BM_DecodeInvokeResponse(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  decode_bench(state, make_response(n), n);
}

// The registry lookup every encoded record makes, from one thread and from
// several at once (the call threads of many connections).
void BM_RegistryLookup(benchmark::State& state) {
  static TypeRegistry registry;
  const TypeDesc& type = InvokeResponse::type();
  (void)registry.lookup(type);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&registry.lookup(type));
  }
}

BENCHMARK(BM_Memcpy)->Arg(kLarge)->Arg(kSmall);
BENCHMARK(BM_RegistryLookup)->ThreadRange(1, 4);
BENCHMARK(BM_EncodeInvokeResponse)->Arg(kLarge)->Arg(kSmall);
BENCHMARK(BM_EncodeInvokeRequest)->Arg(kLarge)->Arg(kSmall);
BENCHMARK(BM_DecodeInvokeRequest)->Arg(kLarge)->Arg(kSmall);
BENCHMARK(BM_DecodeInvokeRequestReusedTarget)->Arg(kLarge)->Arg(kSmall);
BENCHMARK(BM_DecodeInvokeResponse)->Arg(kLarge)->Arg(kSmall);

}  // namespace

BENCHMARK_MAIN();

// CPU of the client's own work per StartExecution, without the network: the
// call over a transport that answers at once (validate, build the 136-byte
// body, sign, decode the answer), and the signing alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "aws_client/call/sfn_client.h"
#include "aws_client/call/sigv4.h"
#include "aws_client/config/credentials.h"
#include "aws_client/session.h"

namespace {

// Answers each exchange at once with the same 200 answer, a request-id header and a fixed JSON
// body. It ignores the request and context, so no network time is counted.
class InstantTransport final : public https::Transport {
 public:
  core::Result<https::Answer> exchange(const https::Request&, const core::ContextPtr&) override {
    https::Answer a;
    a.status = 200;
    a.headers = {{"X-Amzn-Requestid", "5bd1a1a4-0000-4000-8000-000000000000"}};
    a.body =
        R"({"executionArn":"arn:aws:states:eu-west-1:000000000000:execution:Demo:1","startDate":1.7e9})";
    // A filled answer with an empty error.
    return {std::move(a), {}};
  }
};

// Each fetch returns the same key id, secret and session token, with the second field left empty.
class StaticSource final : public aws::CredentialSource {
 public:
  core::Result<aws::FetchedCredentials> fetch() override {
    return {{{"AKIDBENCH", "bench-secret-key", "bench-session-token"}, std::nullopt}, {}};
  }
  // Reports that fetching never blocks.
  bool may_block() const override { return false; }
  std::string_view name() const override { return "StaticSource"; }
};

// The session config is built by hand with a region and the static source, not read from the
// environment. The client gets an empty environment.
void BM_StartExecutionCall(benchmark::State& state) {
  aws::SessionConfig config;
  config.region = "eu-west-1";
  config.credentials = std::make_shared<aws::Credentials>(std::make_shared<StaticSource>());
  core::MapEnvironment env;
  aws::ClientDeps deps;
  deps.env = &env;
  deps.transport = std::make_shared<InstantTransport>();
  // The client is built once, so each iteration times validation, body building, signing and
  // answer decoding only.
  aws::SfnClient client(aws::Session(config), deps);
  // The JSON input, an unset optional and the state machine ARN.
  const aws::StartExecutionInput in{R"({"Comment":"hi","Number":1,"WaitTime":5})", std::nullopt,
                                    "arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"};
  auto ctx = core::Context::background();
  for (auto _ : state) {
    auto r = client.StartExecution(ctx, in);
    benchmark::DoNotOptimize(r.value.executionArn);
  }
}
BENCHMARK(BM_StartExecutionCall);

void BM_SignStartExecution(benchmark::State& state) {
  aws::sigv4::Signer signer;
  https::Request req;
  req.url = "https://states.eu-west-1.amazonaws.com/";
  // The 136-byte body matches the Content-Length header given below.
  req.body = std::make_shared<const std::string>(136, 'x');
  req.headers = {{"User-Agent", "sfn-starter/1.0.0"},
                 {"X-Amz-Target", "AWSStepFunctions.StartExecution"},
                 {"Content-Type", "application/x-amz-json-1.0"},
                 {"Content-Length", "136"}};
  const aws::CredentialsValue creds{"AKIDBENCH", "bench-secret-key", "bench-session-token"};
  // The time is read once, so every iteration signs with the same timestamp and the clock read is
  // not timed.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Signs for the "states" service in eu-west-1, matching the host in the URL.
    auto s = signer.sign(req, creds, "states", "eu-west-1", now);
    benchmark::DoNotOptimize(s.value.signature);
  }
}
BENCHMARK(BM_SignStartExecution);

}  // namespace

BENCHMARK_MAIN();

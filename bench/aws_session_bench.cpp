// Start-up cost of the AWS session and the Step Functions client in the
// Lambda setting: environment credentials and region, no shared files.
#include <benchmark/benchmark.h>

#include "aws_client/call/sfn_client.h"
#include "aws_client/session.h"
#include "core/env.h"
#include "core/logger.h"

namespace {

// Each iteration builds a fresh session and a fresh Step Functions client, so the time covers
// both. The environment holds the region, all three credential variables and a HOME path, all
// fixed before the loop.
void BM_MakeSessionAndClientLambdaSetting(benchmark::State& state) {
  core::MapEnvironment env({{"AWS_REGION", "eu-west-1"},
                            {"AWS_ACCESS_KEY_ID", "AKID"},
                            {"AWS_SECRET_ACCESS_KEY", "secret"},
                            {"AWS_SESSION_TOKEN", "token"},
                            {"HOME", "/nonexistent-home"}});
  // Both callbacks ignore their input. The first accepts any text and returns true; the second
  // returns a zeroed std::tm.
  core::Logger quiet([](std::string_view) { return true; }, [] { return std::tm{}; });
  aws::SessionDeps deps;
  deps.env = &env;
  deps.logger = &quiet;
  for (auto _ : state) {
    auto s = aws::make_session(deps);
    aws::SfnClient client(*s.value);
    // Using the client's endpoint keeps the compiler from dropping the client's construction.
    benchmark::DoNotOptimize(client.info().endpoint.data());
  }
}
BENCHMARK(BM_MakeSessionAndClientLambdaSetting);

void BM_CachedCredentials(benchmark::State& state) {
  core::MapEnvironment env({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "secret"}});
  aws::SessionDeps deps;
  deps.env = &env;
  // The session is made once, without a region, so the loop times only repeated credential reads
  // on it.
  auto s = aws::make_session(deps);
  auto ctx = core::Context::background();
  for (auto _ : state) {
    auto c = s.value->config().credentials->get(ctx);
    benchmark::DoNotOptimize(c.value.access_key_id.data());
  }
}
BENCHMARK(BM_CachedCredentials);

}  // namespace

BENCHMARK_MAIN();

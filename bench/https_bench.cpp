// CPU per exchange of the HTTPS client against a bare libcurl loop sending
// the same 136-byte POST to the same local server (tests/peers/https_peer.js),
// on a warm connection, over HTTP/1.1 and HTTP/2; and 200 concurrent
// exchanges multiplexed on one HTTP/2 connection. CPU is the whole
// process's (every thread of the client included); the server runs apart.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "https_client/client.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;

const std::string kBody(136, 'b');

struct Setup {
  test_peers::TempDir dir;
  test_peers::TempDir empty;
  std::unique_ptr<test_peers::PeerProcess> peer;
  core::MapEnvironment env;
  std::string url;

  Setup() {
    test_peers::make_certs(dir.path());
    peer = std::make_unique<test_peers::PeerProcess>(test_peers::node_peer(
        "https_peer.js", {"--cert", dir.file("good.pem"), "--key", dir.file("leaf.key")}));
    env.set("SSL_CERT_FILE", dir.file("ca.pem"));
    env.set("SSL_CERT_DIR", empty.path());
    url = "https://localhost:" + std::to_string(peer->port()) + "/answer?body=ok";
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

https::Request request() {
  https::Request r;
  r.url = setup().url;
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"},
               {"X-Amz-Target", "AWSStepFunctions.StartExecution"}};
  r.body = std::make_shared<const std::string>(kBody);
  return r;
}

std::unique_ptr<https::Client> make_client(bool h2) {
  Setup& s = setup();
  https::ClientOptions o{&s.env, nullptr};
  if (!h2) o.bundle = https::RootSet::from_pem(read_file(s.dir.file("ca.pem")));
  return std::make_unique<https::Client>(o);
}

// Node's HTTP/2 server drops a connection after about 1000 streams of
// libcurl's (bare libcurl alike); such a failure is counted, not fatal.
std::atomic<long> failures{0};

// One call context for the whole run, as the bare loop has none to make.
const core::ContextPtr& call_context() {
  static core::ContextPtr ctx =
      core::Context::with_deadline(std::chrono::system_clock::now() + std::chrono::hours(24));
  return ctx;
}

void exchange_once(https::Client& c, const https::Request& r, benchmark::State& state) {
  auto res = c.exchange(r, call_context());
  if (!res.ok() || res.value.status != 200) {
    if (++failures > 100)
      state.SkipWithError(res.ok() ? "status not 200" : res.error.text().c_str());
  }
}

void BM_Exchange(benchmark::State& state) {
  auto client = make_client(state.range(0) == 2);
  auto r = request();
  exchange_once(*client, r, state);  // the connection is warm from here
  for (auto _ : state) exchange_once(*client, r, state);
  state.counters["failed"] = static_cast<double>(failures.exchange(0));
}
BENCHMARK(BM_Exchange)->Arg(1)->Arg(2)->ArgName("http")->MeasureProcessCPUTime()->UseRealTime();

// The same request with libcurl alone: one easy handle on one multi handle,
// driven in this thread.
struct Bare {
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  std::string sink;

  Bare() {
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.0");
    headers = curl_slist_append(headers, "X-Amz-Target: AWSStepFunctions.StartExecution");
    headers = curl_slist_append(headers, "Accept-Encoding: gzip");
    headers = curl_slist_append(headers, "Accept:");
  }
  ~Bare() {
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static size_t discard(char*, size_t size, size_t n, void* p) {
    static_cast<std::string*>(p)->assign("");
    return size * n;
  }

  CURL* easy(bool h2) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, setup().url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, setup().dir.file("ca.pem").c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    return e;
  }

  void run(const std::vector<CURL*>& handles, benchmark::State& state) {
    for (CURL* e : handles) curl_multi_add_handle(multi, e);
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK && ++failures > 100) {
        state.SkipWithError("bare libcurl failed");
      }
    }
    for (CURL* e : handles) curl_multi_remove_handle(multi, e);
  }
};

void BM_BareLibcurl(benchmark::State& state) {
  Bare bare;
  CURL* e = bare.easy(state.range(0) == 2);
  bare.run({e}, state);
  for (auto _ : state) bare.run({e}, state);
  curl_easy_cleanup(e);
  state.counters["failed"] = static_cast<double>(failures.exchange(0));
}
BENCHMARK(BM_BareLibcurl)->Arg(1)->Arg(2)->ArgName("http")->MeasureProcessCPUTime()->UseRealTime();

constexpr int kConcurrent = 200;

// Rounds for the waiting threads, on a condition variable (no spinning, so
// waiting costs no CPU).
class Rounds {
 public:
  // Blocks until round `after` + 1 starts; false when the rounds are over.
  bool wait_start(long after) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return round_ > after || over_; });
    return !over_;
  }
  void finished() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void run_round(int threads) {
    std::unique_lock lock(mu_);
    running_ = threads;
    ++round_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  void end() {
    std::lock_guard lock(mu_);
    over_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long round_ = 0;
  int running_ = 0;
  bool over_ = false;
};

// 200 waiting threads each send one exchange per round; one round is one
// iteration, so the time per exchange is the iteration's divided by 200.
void BM_Exchange200OnH2(benchmark::State& state) {
  auto client = make_client(true);
  auto r = request();
  exchange_once(*client, r, state);
  Rounds rounds;
  std::vector<std::thread> threads;
  for (int i = 0; i < kConcurrent; ++i) {
    threads.emplace_back([&] {
      for (long done = 0; rounds.wait_start(done); ++done) {
        exchange_once(*client, r, state);
        rounds.finished();
      }
    });
  }
  for (auto _ : state) rounds.run_round(kConcurrent);
  rounds.end();
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}
BENCHMARK(BM_Exchange200OnH2)->MeasureProcessCPUTime()->UseRealTime();

void BM_BareLibcurl200OnH2(benchmark::State& state) {
  Bare bare;
  std::vector<CURL*> handles;
  for (int i = 0; i < kConcurrent; ++i) handles.push_back(bare.easy(true));
  bare.run({handles[0]}, state);
  for (auto _ : state) bare.run(handles, state);
  for (CURL* e : handles) curl_easy_cleanup(e);
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}
BENCHMARK(BM_BareLibcurl200OnH2)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

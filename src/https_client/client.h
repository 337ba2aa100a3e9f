// The process's HTTP(S) client on libcurl: one curl multi handle keeps the
// connection pool, multiplexes HTTP/2 streams and runs the time-outs. One
// exchange's thread at a time drives it for every transfer in flight (a lone
// exchange runs on its own thread); the others wait. When a call context
// ends, its transfer is dropped at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "https_client/exchange.h"
#include "https_client/root_set.h"

namespace https {

struct ClientOptions {
  // Where the client reads its variables (SSL_CERT_FILE, SSL_CERT_DIR and
  // the proxy variables); null: the process environment.
  const core::Environment* env = nullptr;
  // Null: the standard transport, verifying against the system roots and
  // offering "h2" and "http/1.1". Set: the bundle transport, verifying
  // against these roots only and speaking HTTP/1.1 without ALPN.
  std::shared_ptr<const RootSet> bundle;
  // How long a timed re-send of a request that the server never processed
  // really waits, given the wait the transport's rules chose; null: that
  // wait. Tests shorten it.
  std::function<std::chrono::milliseconds(std::chrono::seconds)> resend_wait{};
  // Resolving and connecting (and, as libcurl bounds it, everything up to
  // the end of the TLS handshake) of one new connection.
  std::chrono::milliseconds connect_timeout{30000};
};

class Client final : public Transport {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Follows redirects; each request of the exchange is one `send_one`.
  core::Result<Answer> exchange(const Request& request, const core::ContextPtr& ctx) override;

  // Sends one request and reads its answer, without following redirects.
  core::Result<Answer> send_one(const Request& request, const core::ContextPtr& ctx);

  // Makes this client the bundle transport. Only before its first exchange;
  // later calls change nothing and return false.
  bool install_bundle(std::shared_ptr<const RootSet> bundle);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The one client of the process: the standard transport, or the bundle
// transport once `install_bundle` has run. It is set up at the first
// exchange.
Client& process_client();

// Called once at start, before any exchange, when AWS_CA_BUNDLE gave roots.
void install_bundle(std::shared_ptr<const RootSet> bundle);

}  // namespace https

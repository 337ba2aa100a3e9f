// The failures an exchange reports. Their texts are what the invoker reads
// after "caused by: ", and their temporary flags drive the retry rules.
#pragma once

#include <string>

#include "core/error.h"
#include "core/text.h"

namespace https {

// The failure of one exchange: "Post https://host/: " + the cause's text.
// It is temporary, and a time-out, exactly when its cause is.
class TransportFailure final : public core::ErrorBase {
 public:
  TransportFailure(std::string method, std::string url, core::Error cause);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const core::Error& cause() const { return cause_; }

  std::string text() const override;
  std::string type_name() const override { return "TransportFailure"; }
  bool reports_temporary() const override { return cause_.reports_temporary(); }
  bool temporary() const override { return cause_.temporary(); }
  bool timeout() const override { return cause_.timeout(); }

 private:
  std::string method_;
  std::string url_;
  core::Error cause_;
};

// A failed network operation: the connecting step ("dial": name lookup and
// the TCP connect), a "read" or a "write". Text in the usual form:
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "read tcp 127.0.0.1:5000->127.0.0.1:443: read: connection reset by peer"
//   "dial tcp 10.0.0.1:443: i/o timeout"
//   "dial tcp: lookup host.invalid: no such host"
class NetError final : public core::ErrorBase {
 public:
  // A failed system call; `addr` may be empty.
  static core::Error syscall(std::string op, std::string addr, std::string call, int err);
  // The operation's own time-out ("i/o timeout"): temporary.
  static core::Error io_timeout(std::string op, std::string addr);
  // A failed name lookup; temporary when the resolver says it may pass, and
  // a time-out when it timed out.
  static core::Error lookup(std::string host, std::string reason, bool temporary,
                            bool timeout = false);

  const std::string& op() const { return op_; }

  std::string text() const override { return text_; }
  std::string type_name() const override { return "OpError"; }
  bool reports_temporary() const override { return true; }
  bool temporary() const override { return temporary_; }
  bool timeout() const override { return timeout_; }

  NetError(std::string op, std::string text, bool temporary, bool timeout);

 private:
  std::string op_;
  std::string text_;
  bool temporary_;
  bool timeout_;
};

// A failure on the way to a proxy, before the tunnel stands: its connecting
// step (a "dial" NetError: name lookup, TCP connect), its TLS, or its
// answer. Text: "proxyconnect tcp: " + the cause's text. Temporary, and a
// time-out, exactly when the cause is; the cause tells which step failed.
class ProxyConnectFailure final : public core::ErrorBase {
 public:
  explicit ProxyConnectFailure(core::Error cause) : cause_(std::move(cause)) {}
  const core::Error& cause() const { return cause_; }

  std::string text() const override;
  std::string type_name() const override { return "OpError"; }
  bool reports_temporary() const override { return cause_.reports_temporary(); }
  bool temporary() const override { return cause_.temporary(); }
  bool timeout() const override { return cause_.timeout(); }

 private:
  core::Error cause_;
};

core::Error proxy_connect_failure(core::Error cause);

// A time-out of the client's own (the TLS handshake's 10 s): temporary.
core::Error client_timeout(std::string text);

// The client's report that it cancelled an exchange by itself, not through
// the call context; never retried.
class ClientCanceled final : public core::ErrorBase {
 public:
  explicit ClientCanceled(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  std::string type_name() const override { return "ClientCanceled"; }

 private:
  std::string text_;
};

// The system's text for an errno value, as the failures above write it
// ("connection refused", "connection reset by peer", "broken pipe").
using core::errno_text;

}  // namespace https

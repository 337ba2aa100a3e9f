/*
 * Builds the failures an exchange reports. Each factory wraps a concrete ErrorBase in a
 * core::Error through a shared pointer. The wrapping failures take their temporary and time-out
 * flags from the cause they hold, and the others from their own fields. TransportFailure puts the
 * method and URL before the cause's text. A NetError reads as the operation, the address when
 * given, and the reason. A client time-out is always both temporary and a time-out.
 */
#include "https_client/failure.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "https_client/texts.h"

namespace https {

namespace {

class TimeoutError final : public core::ErrorBase {
 public:
  explicit TimeoutError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  std::string type_name() const override { return "TimeoutError"; }
  bool reports_temporary() const override { return true; }
  bool temporary() const override { return true; }
  bool timeout() const override { return true; }

 private:
  std::string text_;
};

// Writes a method as the failure text shows it: the first ASCII letter upper, the rest lower, so
// "POST" becomes "Post"; non-letters pass unchanged.
std::string capitalized(const std::string& method) {
  std::string out;
  out.reserve(method.size());
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i != 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

}  // namespace

TransportFailure::TransportFailure(std::string method, std::string url, core::Error cause)
    : method_(std::move(method)), url_(std::move(url)), cause_(std::move(cause)) {}

std::string TransportFailure::text() const {
  return capitalized(method_) + " " + url_ + ": " + cause_.text();
}

NetError::NetError(std::string op, std::string text, bool temporary, bool timeout)
    : op_(std::move(op)), text_(std::move(text)), temporary_(temporary), timeout_(timeout) {}

core::Error NetError::syscall(std::string op, std::string addr, std::string call, int err) {
  // With op "read", addr "a->b", call "read" and ECONNRESET, this gives "read tcp a->b: read:
  // connection reset by peer". An empty addr drops both the space and the address.
  std::string text =
      op + " tcp" + (addr.empty() ? "" : " " + addr) + ": " + call + ": " + errno_text(err);
  // Of these temporary errnos only ETIMEDOUT also counts as a time-out; any other, such as
  // ECONNREFUSED, is neither.
  bool temporary = err == EINTR || err == EMFILE || err == EAGAIN || err == ETIMEDOUT;
  return core::Error(
      std::make_shared<NetError>(std::move(op), std::move(text), temporary, err == ETIMEDOUT));
}

core::Error NetError::io_timeout(std::string op, std::string addr) {
  std::string text = op + " tcp" + (addr.empty() ? "" : " " + addr) + ": i/o timeout";
  return core::Error(std::make_shared<NetError>(std::move(op), std::move(text), true, true));
}

core::Error NetError::lookup(std::string host, std::string reason, bool temporary, bool timeout) {
  return core::Error(std::make_shared<NetError>("dial", "dial tcp: lookup " + host + ": " + reason,
                                                temporary, timeout));
}

std::string ProxyConnectFailure::text() const {
  return texts::kProxyConnect + cause_.text();
}

core::Error proxy_connect_failure(core::Error cause) {
  return core::Error(std::make_shared<ProxyConnectFailure>(std::move(cause)));
}

core::Error client_timeout(std::string text) {
  return core::Error(std::make_shared<TimeoutError>(std::move(text)));
}

}  // namespace https

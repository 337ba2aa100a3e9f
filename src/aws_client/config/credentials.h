// The credentials object: one process-wide holder of the AWS credentials,
// caching what its source yields and letting only one fetch run at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace aws {

using Clock = std::chrono::system_clock;
using NowFn = std::function<Clock::time_point()>;

// Never printed: the secret and the session token must not reach any log
// line, error text or monitoring record.
struct CredentialsValue {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // may be empty

  bool usable() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

struct FetchedCredentials {
  CredentialsValue value;
  // When the source counts the value as expired (already moved earlier by the
  // source's refresh window); none for credentials that never expire.
  std::optional<Clock::time_point> expires_at;
};

// Where credentials come from. `fetch` is not bounded by any caller's
// context; a source that must talk to a service bounds itself.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual core::Result<FetchedCredentials> fetch() = 0;
  // False for sources that answer at once from memory; their fetch runs on
  // the caller's thread instead of a thread of its own.
  virtual bool may_block() const { return true; }
  // A short name for diagnostics (never a credential).
  virtual std::string_view name() const = 0;
};

class Credentials {
 public:
  explicit Credentials(std::shared_ptr<CredentialSource> source, NowFn now = Clock::now);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The cached value while it is usable and not expired; otherwise the result
  // of a fetch shared by every caller waiting at the time. A caller whose
  // context ends first gets "RequestCanceled" (cause: the context's error)
  // while the fetch goes on for the others. Failed fetches are not cached.
  core::Result<CredentialsValue> get(const core::ContextPtr& ctx);

  // Empties the cache so that the next get fetches anew.
  void expire();

  const CredentialSource& source() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace aws

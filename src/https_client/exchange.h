// One exchange of an HTTP(S) request for an answer: what the AWS client hands
// the process-wide HTTPS client, and what it gets back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace https {

struct Header {
  std::string name;
  std::string value;
};
// In the order sent or received; a name may repeat.
using Headers = std::vector<Header>;

// The first value of `name`, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Says, as an answer body arrives, when the caller has all it will read of
// it, so that the exchange stops reading there instead of waiting for the
// body's end. One per answer; it sees the body after gzip decoding.
class BodyEnd {
 public:
  virtual ~BodyEnd() = default;
  // Takes the next bytes of the body; true once what was read so far holds
  // all the caller reads (and from then on).
  virtual bool whole(std::string_view more) = 0;
};

struct Request {
  std::string method = "POST";
  std::string url;  // scheme, host, optional port, path
  // Sent as given. A "Host" header, when present, replaces the URL's host
  // text on the wire.
  Headers headers;
  // Held in memory so that every send (retries, redirects 307/308, the
  // transport's own re-sends) produces the same bytes from the start.
  // Null: no body.
  std::shared_ptr<const std::string> body;
  // Never through a proxy, whatever the environment names: for services on
  // the host itself (the credential endpoints), whose answers a proxy must
  // not see. Redirects keep it.
  bool direct = false;
  // Makes the end test for an answer's body; null: bodies are read to their
  // end. A body found whole keeps the bytes read with its last part; the
  // rest is left unread and its connection is not used again.
  std::unique_ptr<BodyEnd> (*body_end)() = nullptr;
};

struct Answer {
  int status = 0;
  std::string status_text;
  Headers headers;
  // The body, gzip already decoded: read to its end, or as far as the
  // request's end test asked. Both the body as received and as decoded are
  // bounded (kMaxAnswerBody); a larger one fails with `body_error`.
  std::string body;
  // Set when reading the body failed after the status and headers had
  // arrived (a reset, a bad gzip stream, the call context ending, the bound
  // above, memory that could not be had); `body` then holds what was read
  // before.
  core::Error body_error;
};

// The most an answer body may take, as received and once decoded: far above
// any Step Functions or credential answer (at most a few KiB), and small
// enough that reading one never strains the process's memory nor holds up
// the other exchanges for long.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;

// The seam between the AWS client and the network: the real client below,
// a fake in unit tests.
class Transport {
 public:
  virtual ~Transport() = default;
  // Blocks until the answer or a transport failure. The call context bounds
  // it: when the context ends the exchange ends at once with a failure whose
  // cause is the context's own error.
  virtual core::Result<Answer> exchange(const Request& request, const core::ContextPtr& ctx) = 0;
};

}  // namespace https

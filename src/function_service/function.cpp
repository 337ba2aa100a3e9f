#include "function_service/function.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/fd.h"
#include "function_service/call_server.h"
#include "function_service/fault.h"
#include "function_service/fixed_texts.h"
#include "function_service/net.h"

namespace fnsvc {

std::int64_t parse_memory_size(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Accumulate negatively so that the smallest int64 is reachable.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return 0;
    value = -value;
  }
  return value;
}

FunctionSettings read_function_settings(const core::Environment& env) {
  FunctionSettings s;
  s.log_group_name = env.get("AWS_LAMBDA_LOG_GROUP_NAME");
  s.log_stream_name = env.get("AWS_LAMBDA_LOG_STREAM_NAME");
  s.function_name = env.get("AWS_LAMBDA_FUNCTION_NAME");
  s.memory_size_mb = parse_memory_size(env.get("AWS_LAMBDA_FUNCTION_MEMORY_SIZE"));
  s.function_version = env.get("AWS_LAMBDA_FUNCTION_VERSION");
  return s;
}

core::Context::Clock::time_point normalise_deadline(std::int64_t seconds, std::int64_t nanos) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  // Floor division from the remainder: q * 10^9 itself can overflow near INT64_MIN.
  std::int64_t q = nanos / kBillion;
  std::int64_t ns = nanos % kBillion;
  if (ns < 0) {
    ns += kBillion;
    --q;
  }
  // Saturate rather than overflow for absurd inputs: such a deadline is simply far away or past.
  std::int64_t s = 0;
  if (__builtin_add_overflow(seconds, q, &s))
    s = q > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  using namespace std::chrono;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kBillion - 1;
  if (s > kMaxSeconds) return core::Context::Clock::time_point::max();
  if (s < -kMaxSeconds) return core::Context::Clock::time_point::min();
  return core::Context::Clock::time_point(
      duration_cast<core::Context::Clock::duration>(nanoseconds(s * kBillion + ns)));
}

Function::Function(Handler handler, std::shared_ptr<FrameNamer> namer)
    : handler_(std::move(handler)), namer_(namer ? std::move(namer) : debug_info_namer()) {}

core::Error Function::Ping(const PingRequest&, PingResponse&) {
  return {};
}

core::Error Function::Invoke(const InvokeRequest& req, InvokeResponse& res) {
  try {
    invoke(req, res);
  } catch (...) {
    // A fault anywhere in this call on this thread: answer it and keep serving.
    res.Payload.clear();
    res.Error = fault_error_record(*namer_);
  }
  return {};
}

namespace {

std::shared_ptr<InvokeResponse_Error> error_record(const core::Error& e) {
  auto r = std::make_shared<InvokeResponse_Error>();
  r->Message = e.text();
  r->Type = e.type_name();
  return r;
}

}  // namespace

void Function::invoke(const InvokeRequest& req, InvokeResponse& res) {
  core::ContextPtr ctx =
      core::Context::with_deadline(normalise_deadline(req.Deadline.Seconds, req.Deadline.Nanos));
  core::CancelOnExit cancel(ctx);

  InvocationRecord invocation;
  invocation.request_id = req.RequestId;
  invocation.function_arn = req.InvokedFunctionArn;
  invocation.identity_id = req.CognitoIdentityId;
  invocation.identity_pool_id = req.CognitoIdentityPoolId;
  if (!req.ClientContext.empty()) {
    if (auto e = records::decode_client_context(req.ClientContext, invocation.client_context)) {
      res.Error = error_record(e);
      return;
    }
  }
  ctx->set_value(std::string(kInvocationKey),
                 std::make_shared<const InvocationRecord>(std::move(invocation)));
  ctx->set_value(std::string(kTraceIdKey), req.XAmznTraceId);

  // The handler adapter: payload in, JSON result or error out.
  core::Result<records::ProxyResponse> result;
  {
    // The event goes before the result is encoded: with a large payload,
    // it would otherwise stay beside the result and its escaped copy.
    records::Event event;
    if (auto e = records::decode_event(req.Payload, event)) {
      res.Error = error_record(e);
      return;
    }
    result = handler_(ctx, event);
  }
  if (result.error) {
    res.Error = error_record(result.error);
    return;
  }
  res.Payload = records::encode_response(result.value);
}

core::Result<int> listen_localhost(std::string_view port_text) {
  const std::string address = "localhost:" + std::string(port_text);
  auto fail = [](std::string text) {
    return core::fail<int>(
        core::make_error(std::move(text), std::string(texts::kListenFailureKind)));
  };

  int port = 0;
  if (!port_text.empty()) {
    bool decimal = true;
    for (char c : port_text) decimal = decimal && c >= '0' && c <= '9';
    if (decimal) {
      unsigned long long v = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
      if (ec != std::errc() || end != port_text.data() + port_text.size() || v > 65535)
        return fail(std::string(texts::kListenAddress) + address + ": " +
                    std::string(texts::kInvalidPort));
      port = static_cast<int>(v);
    } else {
      servent entry{};
      servent* found = nullptr;
      char buf[1024];
      std::string name(port_text);
      if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
          found == nullptr)
        return fail(std::string(texts::kListenLookup) + "tcp/" + name + ": " +
                    std::string(texts::kUnknownPort));
      port = ntohs(static_cast<std::uint16_t>(found->s_port));
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo("localhost", nullptr, &hints, &list); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? errno_text(errno) : lower_first(::gai_strerror(rc));
    return fail(std::string(texts::kListenLookup) + "localhost: " + reason);
  }
  if (list == nullptr)
    return fail(std::string(texts::kListenLookup) +
                "localhost: " + std::string(texts::kNoSuchHost));
  const addrinfo* chosen = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  sockaddr_storage ss{};
  socklen_t len = chosen->ai_addrlen;
  std::memcpy(&ss, chosen->ai_addr, len);
  int family = chosen->ai_family;
  ::freeaddrinfo(list);

  const auto net_port = htons(static_cast<std::uint16_t>(port));
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = net_port;
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = net_port;
  }
  const std::string prefix = std::string(texts::kListen) + format_address(ss) + ": ";

  core::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(prefix + "socket: " + errno_text(errno));
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    return fail(prefix + "bind: " + errno_text(err));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    return fail(prefix + "listen: " + errno_text(err));
  }
  return {fd.release(), {}};
}

namespace {

// Writes the fatal line and ends the process at once. Destructors are not run:
// connection and call threads may still be using the server and other static
// objects, and serving has no shutdown work. Every line goes straight to its
// descriptor, so nothing is left in a buffer.
[[noreturn]] void fatal(std::string_view line) {
  core::error_log().print(line);
  ::_exit(1);
}

}  // namespace

void start_serving(Handler handler, const core::Environment& env) {
  return_freed_memory_promptly();
  // The handler's shape is fixed by the type system; there is nothing left to check here.
  auto listener = listen_localhost(env.get("_LAMBDA_SERVER_PORT"));
  if (listener.error) fatal(listener.error.text());

  // Forked now, while the process is small and has no call threads: naming
  // a fault's frames then never competes with the calls for memory.
  std::shared_ptr<FrameNamer> namer = start_naming_process();
  if (!namer) namer = symbol_table_namer();

  static CallServer server;  // lives as long as the process serves
  auto function = std::make_shared<Function>(std::move(handler), std::move(namer));
  Service service;
  service.name = "Function";
  service.receiver = function;
  Function* fn = function.get();
  service.operations.emplace(
      "Ping", make_operation<PingRequest, PingResponse>(
                  [fn](const PingRequest& a, PingResponse& r) { return fn->Ping(a, r); }));
  service.operations.emplace(
      "Invoke", make_operation<InvokeRequest, InvokeResponse>(
                    [fn](const InvokeRequest& a, InvokeResponse& r) { return fn->Invoke(a, r); }));
  if (server.register_service(std::move(service))) fatal(texts::kRegisterFailed);

  server.accept(listener.value);
  fatal(texts::kAcceptReturned);
}

}  // namespace fnsvc

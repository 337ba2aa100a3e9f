// The function run-time service: the `Function` service with `Ping` and
// `Invoke`, the function settings, and start-serving.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/logger.h"
#include "function_service/fault.h"
#include "function_service/runtime_records.h"
#include "records/records.h"

namespace fnsvc {

// Read once at process start, before `init`; read-only afterwards.
struct FunctionSettings {
  std::string log_group_name;
  std::string log_stream_name;
  std::string function_name;
  std::int64_t memory_size_mb = 0;
  std::string function_version;
};

FunctionSettings read_function_settings(const core::Environment& env);
// The memory-size rule: optional sign, decimal digits, within int64; else 0.
std::int64_t parse_memory_size(std::string_view text);

// The invocation record attached to each invocation context.
struct InvocationRecord {
  std::string request_id;
  std::string function_arn;
  std::string identity_id;
  std::string identity_pool_id;
  records::ClientContext client_context;
};
// The key of the invocation record among the context's values.
inline constexpr std::string_view kInvocationKey = "fnsvc.invocation";
// The key of the trace ID among the context's values.
inline constexpr std::string_view kTraceIdKey = "x-amzn-trace-id";

using Handler = std::function<core::Result<records::ProxyResponse>(const core::ContextPtr&,
                                                                   const records::Event&)>;

class Function {
 public:
  // `namer` names the frames of caught faults; without one, the debug
  // information is read in this process.
  explicit Function(Handler handler, std::shared_ptr<FrameNamer> namer = nullptr);

  core::Error Ping(const PingRequest& req, PingResponse& res);
  // The routine that catches a call's faults: a frame of its own in every
  // build, so that a fault's stack always begins with it.
  [[gnu::noinline]] core::Error Invoke(const InvokeRequest& req, InvokeResponse& res);

 private:
  void invoke(const InvokeRequest& req, InvokeResponse& res);
  Handler handler_;
  std::shared_ptr<FrameNamer> namer_;
};

// Deadline from seconds and any nanoseconds, carried by floor division.
core::Context::Clock::time_point normalise_deadline(std::int64_t seconds, std::int64_t nanos);

// Serves `handler` on the port named by _LAMBDA_SERVER_PORT; never returns.
// Every way out ends the process with a fatal line and exit status 1.
[[noreturn]] void start_serving(Handler handler, const core::Environment& env);

// Opens the listener for "localhost:" + port text; the failure's text on error.
core::Result<int> listen_localhost(std::string_view port_text);

}  // namespace fnsvc

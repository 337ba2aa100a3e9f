// One StartExecution call: the client's fixed parts it reads, its call state
// across attempts, the steps of its phases and the attempt loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "aws_client/base/user_agent.h"
#include "aws_client/call/deps.h"
#include "aws_client/call/retry.h"
#include "aws_client/call/session_config.h"
#include "aws_client/call/sfn_types.h"
#include "aws_client/call/sigv4.h"
#include "core/context.h"
#include "core/error.h"
#include "https_client/exchange.h"

namespace aws {

// What every call reads from its client: fixed when the client is made.
struct ClientParts {
  ClientInfo info;
  SessionConfig config;  // with the client's own copy of the phases
  ClientDeps deps;
  RetryPolicy policy;
  core::Error endpoint_error;  // endpoint selection's failure, held for validate
  mutable sigv4::Signer signer;
};

// The state of one call across its attempts. Used only by the thread that
// runs the call.
struct CallState {
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  CallState(const ClientParts& client, core::ContextPtr ctx, const StartExecutionInput& input,
            StartExecutionOutput& output);

  const ClientParts& client;
  core::ContextPtr ctx;
  std::string_view operation = "StartExecution";
  const StartExecutionInput& input;
  StartExecutionOutput& output;  // the caller's; not cleared between attempts

  // The request: method, URL, headers, and the body written once per call.
  https::Request http;
  bool built = false;
  std::optional<MonoTime> signed_at;  // latest signing
  std::string access_key_id;          // of the latest signing; never the secret

  // The latest answer: status 0, no headers and no body while there is none.
  https::Answer answer;
  bool has_answer = false;
  std::string request_id;
  bool error_answer = false;  // set by the status check

  core::Error error;      // the current error value
  bool end_call = false;  // a failure that ends the call at once, not retried

  // Retry state.
  int retry_count = 0;
  std::optional<bool> retry_decision;  // unset while the attempt runs
  bool will_retry = false;             // the retry step's verdict, read by its phase

  // Times, for client-side monitoring.
  int attempts = 0;
  MonoTime call_started{}, attempt_started{};
  WallTime call_started_wall{}, attempt_started_wall{};

  int status() const { return answer.status; }
};

// Runs the whole call: the endpoint test, then attempts until one succeeds
// or the retry step gives up, then the call-complete phase.
void run_call(CallState& state);

// Steps of the phases, by name of what they do.
namespace steps {
void check_region(CallState& st);
void check_parameters(CallState& st);
void report_endpoint_failure(CallState& st);
void set_user_agent(CallState& st);
void add_exec_env(CallState& st);
void build_json_request(CallState& st);
void set_content_length(CallState& st);
void sign_request(CallState& st);
void check_signature_age(CallState& st);
void send_request(CallState& st);
void read_request_id(CallState& st);
void check_status(CallState& st);
void read_json_answer(CallState& st);
void read_json_error(CallState& st);
void back_off(CallState& st);
void count_retry(CallState& st);
}  // namespace steps

// The retry step: decides, and runs the after-retry-decision phase.
void afterFailedAttempt(CallState& st);
// Renews the request for the next attempt. The body is held in memory, so
// it can always be sent again and this never fails.
core::Error prepareNextAttempt(CallState& st);
// At the start of each exchange: signs again when the latest signing is 5
// minutes old or more on the monotonic clock, writing the notice first.
void checkSignatureAge(CallState& st);

}  // namespace aws

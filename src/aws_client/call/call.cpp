#include "aws_client/call/call.h"

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/base/headers.h"
#include "aws_client/base/url.h"
#include "aws_client/call/json_protocol.h"
#include "aws_client/call/sfn_client.h"
#include "https_client/failure.h"
#include "https_client/json_end.h"

namespace aws {

CallState::CallState(const ClientParts& c, core::ContextPtr context, const StartExecutionInput& in,
                     StartExecutionOutput& out)
    : client(c), ctx(std::move(context)), input(in), output(out) {
  http.method = "POST";
  http.url = client.info.endpoint + "/";
}

namespace steps {

void check_region(CallState& st) {
  if (st.client.info.signing_region.empty() && st.client.config.region.empty()) {
    st.error = coded_error(std::string(codes::kMissingRegion), texts::kNoRegion);
  }
}

void check_parameters(CallState& st) {
  if (!st.client.config.validate_params) return;
  if (core::Error err = validate(st.input)) st.error = std::move(err);
}

void report_endpoint_failure(CallState& st) {
  if (st.client.endpoint_error) st.error = st.client.endpoint_error;
}

void set_user_agent(CallState& st) {
  set_header(st.http.headers, "User-Agent", user_agent_text());
}

void add_exec_env(CallState& st) {
  const std::string suffix = exec_env_suffix(*st.client.deps.env);
  if (suffix.empty()) return;
  const std::string ua(https::find_header(st.http.headers, "User-Agent").value_or(""));
  set_header(st.http.headers, "User-Agent", ua + suffix);
}

void build_json_request(CallState& st) {
  st.http.body = std::make_shared<const std::string>(start_execution_body(st.input));
  st.http.headers.push_back(
      {"X-Amz-Target", st.client.info.target_prefix + "." + std::string(st.operation)});
  if (!https::find_header(st.http.headers, "Content-Type")) {
    st.http.headers.push_back(
        {"Content-Type", "application/x-amz-json-" + st.client.info.json_version});
  }
}

void set_content_length(CallState& st) {
  set_header(st.http.headers, "Content-Length",
             std::to_string(st.http.body ? st.http.body->size() : 0));
}

void sign_request(CallState& st) {
  // The signing time is taken before the credentials: obtaining them may be
  // what makes a signature old by the time the request goes out.
  const auto wall = st.client.deps.wall_now();
  const auto mono = st.client.deps.mono_now();
  const auto& creds = st.client.config.credentials;
  if (!creds) {
    st.error = coded_error(std::string(codes::kNoCredentialProviders), texts::kNoCredentialsObject);
    st.end_call = true;
    return;
  }
  auto got = creds->get(st.ctx);
  if (!got.ok()) {
    st.error = std::move(got.error);
    st.end_call = true;
    return;
  }
  const ClientInfo& info = st.client.info;
  const std::string& region =
      info.signing_region.empty() ? st.client.config.region : info.signing_region;
  auto signed_request = st.client.signer.sign(st.http, got.value, info.signing_name, region, wall);
  if (!signed_request.ok()) {
    st.error = std::move(signed_request.error);
    st.end_call = true;
    return;
  }
  st.signed_at = mono;
  st.access_key_id = got.value.access_key_id;
}

void check_signature_age(CallState& st) {
  checkSignatureAge(st);
}

void send_request(CallState& st) {
  // A re-signing that could not get credentials ends the call; nothing goes out.
  if (st.error) return;
  st.answer = https::Answer{};
  st.has_answer = false;
  st.request_id.clear();
  st.error_answer = false;
  st.retry_decision.reset();

  // Either answer is read as one JSON value: reading stops where it ends.
  st.http.body_end = https::one_json_value;
  auto r = st.client.deps.transport->exchange(st.http, st.ctx);
  if (r.ok()) {
    st.answer = std::move(r.value);
    st.has_answer = true;
    return;
  }
  // A redirect answer without a location comes back as a failure whose
  // cause starts with its status code: go on as if that answer had come.
  const auto* failure = r.error.as<https::TransportFailure>();
  const std::string cause = failure ? failure->cause().text() : r.error.text();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (cause.size() >= 3 && digit(cause[0]) && digit(cause[1]) && digit(cause[2])) {
    st.answer.status = (cause[0] - '0') * 100 + (cause[1] - '0') * 10 + (cause[2] - '0');
    st.has_answer = true;
    return;
  }
  if (st.ctx->done()) {
    st.error = request_canceled(st.ctx->err());
    st.retry_decision = false;
    return;
  }
  st.error = coded_error(std::string(codes::kRequestError), texts::kSendRequestFailed, r.error);
}

void read_request_id(CallState& st) {
  st.request_id = request_id(st.answer.headers);
}

void check_status(CallState& st) {
  st.error_answer = st.answer.status == 0 || st.answer.status >= 300;
}

void read_json_answer(CallState& st) {
  if (st.error_answer) return;
  if (core::Error err = decode_success_answer(st.answer.body, st.answer.body_error,
                                              st.answer.status, st.request_id, st.output)) {
    st.error = std::move(err);
  }
}

void read_json_error(CallState& st) {
  if (!st.error_answer) return;
  st.error =
      decode_error_answer(st.answer.body, st.answer.body_error, st.answer.status, st.request_id);
}

void back_off(CallState& st) {
  if (!st.will_retry) return;
  const Nanos pause = st.client.policy.pauseBeforeRetry(st);
  if (core::Error ended = sleepFor(*st.client.deps.sleeper, st.ctx, pause)) {
    st.error = request_canceled(std::move(ended));
    st.retry_decision = false;
    st.will_retry = false;
  }
}

void count_retry(CallState& st) {
  if (!st.will_retry) return;
  if (isExpiredCredentials(st.error) && st.client.config.credentials) {
    st.client.config.credentials->expire();
  }
  ++st.retry_count;
  st.error = {};
}

}  // namespace steps

void checkSignatureAge(CallState& st) {
  if (st.error || !st.signed_at) return;
  if (*st.signed_at + std::chrono::minutes(5) > st.client.deps.mono_now()) return;
  st.client.deps.write_stdout(texts::kResigning);
  st.client.config.phases.sign.run(st);
  // A failure here stops the exchange: the attempt ends with it, and, being
  // a signing failure, so does the call.
  if (st.error) st.end_call = true;
}

void afterFailedAttempt(CallState& st) {
  if (!st.retry_decision) st.retry_decision = st.client.policy.wantsRetry(st);
  // The body is held in memory, so it can always be sent again.
  st.will_retry = st.error && *st.retry_decision && st.retry_count < st.client.policy.retryLimit();
  st.client.config.phases.after_retry_decision.run(st);
  st.will_retry = false;
}

core::Error prepareNextAttempt(CallState& st) {
  // A fresh request over the same method, URL, headers (every value, in
  // order) and the same body bytes; the previous answer's body is let go.
  https::Request next;
  next.method = st.http.method;
  next.url = st.http.url;
  next.headers = st.http.headers;
  next.body = st.http.body;
  st.http = std::move(next);
  st.answer.body.clear();
  st.answer.body.shrink_to_fit();
  return {};
}

namespace {

// Steps 2 to 10 of one attempt. Returns whether the attempt reached the
// exchange (only those count as attempts for the attempt-complete phase).
bool run_attempt(CallState& st) {
  const RequestPhases& ph = st.client.config.phases;
  if (!st.built) {
    ph.validate.run(st);
    if (st.error) {
      st.end_call = true;
      return false;
    }
    ph.build.run(st);
    if (st.error) {
      st.end_call = true;
      return false;
    }
    st.built = true;
  }
  ph.sign.run(st);
  if (st.error) {
    st.end_call = true;
    return false;
  }
  ph.send.run(st);
  if (st.error) return true;
  ph.read_answer_metadata.run(st);
  ph.check_response.run(st);
  if (st.error_answer) {
    ph.read_error_answer.run(st);
  } else {
    ph.read_answer.run(st);
  }
  return true;
}

}  // namespace

void run_call(CallState& st) {
  const ClientDeps& deps = st.client.deps;
  const RequestPhases& ph = st.client.config.phases;
  st.call_started = deps.mono_now();
  st.call_started_wall = deps.wall_now();

  // The endpoint with "/" must parse as a URL before anything else happens.
  if (auto parsed = parse_url(st.http.url); !parsed.ok()) {
    st.error = coded_error(std::string(codes::kInvalidEndpointURL), texts::kInvalidEndpointUri,
                           parsed.error);
  }
  if (!st.error) {
    for (;;) {
      st.error = {};
      st.attempt_started = deps.mono_now();
      st.attempt_started_wall = deps.wall_now();
      ++st.attempts;
      if (run_attempt(st)) ph.attempt_complete.run(st);
      if (!st.error || st.end_call) break;
      afterFailedAttempt(st);
      if (st.error) break;
      if (core::Error err = prepareNextAttempt(st)) {
        st.error = std::move(err);
        break;
      }
    }
  }
  ph.call_complete.run(st);
}

}  // namespace aws

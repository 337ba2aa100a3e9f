/*
 * Builds the monitoring records of a finished attempt or call from the shared CallState and posts
 * them to a Monitor. Timestamps come from the wall-clock start times and latencies from the
 * client's monotonic clock. The status, headers and error come from the answer and the state, and
 * classify_failure splits the error into its record fields. call_of supplies the fields both
 * records repeat. add_monitoring_steps registers both reporters in their phases, and each step
 * holds its own shared reference to the monitor.
 */
#include "aws_client/monitoring/steps.h"

#include "aws_client/call/call.h"
#include "aws_client/monitoring/records.h"
#include "https_client/url.h"

namespace aws {

namespace {

// Wall-clock time, because the record tells when the attempt or call began.
std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Uses the monotonic clock, so wall-clock adjustments cannot distort a latency. A start at
// monotonic 10.000 s with now at 10.250 s gives 250.
std::int64_t ms_since(const CallState& st, CallState::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(st.client.deps.mono_now() - start)
      .count();
}

// An absent header becomes an empty string, which the encoder leaves out of the record.
std::string header_value(const https::Headers& headers, std::string_view name) {
  auto v = https::find_header(headers, name);
  return v ? std::string(*v) : std::string();
}

MonitoredCall call_of(const Monitor& monitor, const CallState& st) {
  const ClientInfo& info = st.client.info;
  MonitoredCall c;
  c.client_id = monitor.client_id();
  c.service_id = info.service_id;
  c.api = std::string(st.operation);
  // The signing region from endpoint selection wins; the configured region is used only when
  // selection gave none.
  c.region = info.signing_region.empty() ? st.client.config.region : info.signing_region;
  c.user_agent = header_value(st.http.headers, "User-Agent");
  return c;
}

}  // namespace

void report_attempt(Monitor& monitor, const CallState& st) {
  AttemptRecord a;
  a.timestamp_ms = epoch_ms(st.attempt_started_wall);
  // An unparsable URL leaves fqdn empty, so the record simply omits it.
  if (auto url = https::parse_url(st.http.url); url.ok()) a.fqdn = url.value.host;
  // The access key ID only: the secret and the session token never leave
  // the signer.
  a.access_key = st.access_key_id;
  // The status is set only when an answer arrived; an attempt that got no answer leaves it absent.
  if (st.has_answer) a.http_status = st.answer.status;
  a.amzn_request_id = header_value(st.answer.headers, "x-amzn-RequestId");
  a.amz_request_id = header_value(st.answer.headers, "x-amz-request-id");
  a.amz_id2 = header_value(st.answer.headers, "x-amz-id-2");
  a.failure = classify_failure(st.error);
  a.latency_ms = ms_since(st, st.attempt_started);
  (void)monitor.post(encode_attempt_record(call_of(monitor, st), a));
}

void report_call(Monitor& monitor, const CallState& st) {
  CallRecord c;
  c.timestamp_ms = epoch_ms(st.call_started_wall);
  c.attempt_count = st.attempts;
  c.latency_ms = ms_since(st, st.call_started);
  if (st.has_answer) c.final_http_status = st.answer.status;
  // The last error decides the failure fields. With retryLimit 3, a retryable error after
  // retry_count 3 sets max_retries_exceeded below. An unretryable error, or an unset retry
  // decision, leaves it false.
  c.final_failure = classify_failure(st.error);
  // Failed although the last failure was worth another try: the retries
  // ran out.
  c.max_retries_exceeded = st.error && st.retry_decision.value_or(false) &&
                           st.retry_count >= st.client.policy.retryLimit();
  (void)monitor.post(encode_call_record(call_of(monitor, st), c));
}

// Each lambda copies the shared_ptr, so the monitor, and with it the sender thread and socket,
// lives as long as the phases hold these steps.
void add_monitoring_steps(RequestPhases& phases, std::shared_ptr<Monitor> monitor) {
  phases.attempt_complete.push_front(
      {"monitoring-attempt", [monitor](CallState& st) { report_attempt(*monitor, st); }});
  phases.call_complete.push_front(
      {"monitoring-call", [monitor](CallState& st) { report_call(*monitor, st); }});
}

}  // namespace aws

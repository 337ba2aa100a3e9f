/*
 * Encodes the monitoring records for an API call and for each of its attempts as one-line JSON
 * objects. Writer appends members to the caller's string in call order and adds the commas between
 * them; the closing brace appears only when close is called, so every record must end with close.
 * common writes the fields both record kinds share. classify_failure sorts an error into
 * service-reported (aws) or client-side (sdk) exception fields.
 */
#include "aws_client/monitoring/records.h"

#include "aws_client/base/errors.h"
#include "records/json.h"

namespace aws {

namespace {

namespace json = records::json;

// Bounds on the free texts: a record stays far below a datagram's size.
constexpr std::size_t kMaxClientId = 255;
constexpr std::size_t kMaxUserAgent = 256;
constexpr std::size_t kMaxException = 128;
constexpr std::size_t kMaxMessage = 512;

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // Backs up while the byte at the cut point is a UTF-8 continuation byte (10xxxxxx). For example,
  // "abcd€" is a b c d E2 82 AC; with max 5, s[5] is 82, so n moves to 4, where E2 stops the loop,
  // and the result is "abcd".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  // Empty values are left out unless always is set. Values are cut before JSON escaping, so the
  // bound applies to the raw text, not to the escaped output.
  void text(std::string_view key, std::string_view value, std::size_t max, bool always = false) {
    if (value.empty() && !always) return;
    name(key);
    json::append_string(out_, cut(value, max));
  }
  void number(std::string_view key, std::int64_t value) {
    name(key);
    json::append_int(out_, value);
  }
  void close() { out_ += '}'; }

 private:
  // first_ ensures that only members after the first get a leading comma.
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_string(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

void common(Writer& w, const MonitoredCall& call, std::string_view type, std::int64_t ts) {
  w.number("Version", 1);
  // ClientId is written even when empty, so every record carries it.
  w.text("ClientId", call.client_id, kMaxClientId, true);
  w.text("Type", type, 32);
  w.text("Service", call.service_id, kMaxException);
  w.text("Api", call.api, kMaxException);
  w.number("Timestamp", ts);
  w.text("Region", call.region, kMaxException);
  w.text("UserAgent", call.user_agent, kMaxUserAgent);
}

}  // namespace

MonitoredFailure classify_failure(const core::Error& err) {
  MonitoredFailure f;
  // An empty error leaves all four fields empty, and Writer then omits them from the record.
  if (!err) return f;
  // The type checks run in this order and the first match wins; only the last branch applies to
  // errors of none of these types.
  if (const auto* rf = err.as<RequestFailure>()) {
    f.aws_exception = rf->code();
    f.aws_exception_message = rf->message();
  } else if (const auto* me = err.as<ModelledError>()) {
    f.aws_exception = me->code();
    // A modelled error without a message gets an empty one, which the record then leaves out.
    f.aws_exception_message = me->message().value_or("");
  } else if (const auto* ce = err.as<CodedError>()) {
    f.sdk_exception = ce->code();
    f.sdk_exception_message = ce->text();
  } else {
    // Any other error reports its type name as the SDK exception.
    f.sdk_exception = err.type_name();
    f.sdk_exception_message = err.text();
  }
  return f;
}

std::string encode_attempt_record(const MonitoredCall& call, const AttemptRecord& a) {
  std::string out;
  Writer w(out);
  common(w, call, "ApiCallAttempt", a.timestamp_ms);
  w.text("Fqdn", a.fqdn, kMaxUserAgent);
  w.text("AccessKey", a.access_key, kMaxUserAgent);
  // The status code is written only when one was received.
  if (a.http_status) w.number("HttpStatusCode", *a.http_status);
  w.text("XAmznRequestId", a.amzn_request_id, kMaxUserAgent);
  w.text("XAmzRequestId", a.amz_request_id, kMaxUserAgent);
  w.text("XAmzId2", a.amz_id2, kMaxUserAgent);
  w.text("AwsException", a.failure.aws_exception, kMaxException);
  w.text("AwsExceptionMessage", a.failure.aws_exception_message, kMaxMessage);
  w.text("SdkException", a.failure.sdk_exception, kMaxException);
  w.text("SdkExceptionMessage", a.failure.sdk_exception_message, kMaxMessage);
  w.number("AttemptLatency", a.latency_ms);
  w.close();
  return out;
}

std::string encode_call_record(const MonitoredCall& call, const CallRecord& c) {
  std::string out;
  Writer w(out);
  common(w, call, "ApiCall", c.timestamp_ms);
  w.number("AttemptCount", c.attempt_count);
  w.number("Latency", c.latency_ms);
  if (c.final_http_status) w.number("FinalHttpStatusCode", *c.final_http_status);
  w.text("FinalAwsException", c.final_failure.aws_exception, kMaxException);
  w.text("FinalAwsExceptionMessage", c.final_failure.aws_exception_message, kMaxMessage);
  w.text("FinalSdkException", c.final_failure.sdk_exception, kMaxException);
  w.text("FinalSdkExceptionMessage", c.final_failure.sdk_exception_message, kMaxMessage);
  // The flag is written as the number 1 or 0, not as a JSON boolean.
  w.number("MaxRetriesExceeded", c.max_retries_exceeded ? 1 : 0);
  w.close();
  return out;
}

}  // namespace aws

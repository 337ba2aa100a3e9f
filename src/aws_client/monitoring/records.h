// The records of client-side monitoring: one ApiCallAttempt per attempt of a
// call and one ApiCall per call, each a JSON object sent as one datagram.
// They carry the access key ID, never the secret access key or the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace aws {

// What every record of a call repeats.
struct MonitoredCall {
  std::string client_id;
  std::string service_id;  // "SFN"
  std::string api;         // "StartExecution"
  std::string region;
  std::string user_agent;
};

// How an attempt or a call failed, as the records tell it: an error answer
// of the service is an AWS exception, anything else an SDK exception.
struct MonitoredFailure {
  std::string aws_exception, aws_exception_message;
  std::string sdk_exception, sdk_exception_message;
};

MonitoredFailure classify_failure(const core::Error& err);

struct AttemptRecord {
  std::int64_t timestamp_ms = 0;  // when the attempt started, ms since the epoch
  std::string fqdn;
  std::string access_key;  // the access key ID only
  std::optional<int> http_status;
  // The answer's headers of these names, each under its own key.
  std::string amzn_request_id;  // x-amzn-RequestId
  std::string amz_request_id;   // x-amz-request-id (S3-style services)
  std::string amz_id2;          // x-amz-id-2
  MonitoredFailure failure;
  std::int64_t latency_ms = 0;
};

struct CallRecord {
  std::int64_t timestamp_ms = 0;  // when the call started
  int attempt_count = 0;
  std::int64_t latency_ms = 0;
  std::optional<int> final_http_status;
  MonitoredFailure final_failure;
  bool max_retries_exceeded = false;
};

// The JSON texts of the two records. Empty texts and an absent status are
// left out; long texts are cut to bounded lengths so that every record
// fits one datagram.
std::string encode_attempt_record(const MonitoredCall& call, const AttemptRecord& attempt);
std::string encode_call_record(const MonitoredCall& call, const CallRecord& record);

}  // namespace aws

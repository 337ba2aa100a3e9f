/*
 * Checks the exact JSON text the monitoring encoders produce for an attempt record and a call
 * record. It also checks how classify_failure sorts an error into an AWS exception name or an SDK
 * exception name, and how long failure messages are cut. Each test fills a plain record struct and
 * passes it, with a MonitoredCall holding the fields shared by every record, to the encoder. The
 * expected strings fix both the key order and the spelling of every value.
 */
#include "aws_client/monitoring/records.h"

#include <gtest/gtest.h>

#include "aws_client/base/errors.h"
#include "https_client/failure.h"

namespace {

// Shared fields for every record below: client id, service, api, region and user agent. The
// encoders place them around Type and Timestamp, ahead of the fields that belong to one record.
const aws::MonitoredCall kCall{"my-app", "SFN", "StartExecution", "eu-west-1",
                               "aws-sdk-cpp/1 linux"};

TEST(MonitoringRecords, AttemptRecordByteForByte) {
  aws::AttemptRecord a;
  a.timestamp_ms = 1765737000123;
  a.fqdn = "states.eu-west-1.amazonaws.com";
  a.access_key = "AKIDEXAMPLE";
  a.http_status = 400;
  a.amzn_request_id = "req-1";
  a.amz_request_id = "s3-style-id";
  a.amz_id2 = "id-2";
  // A modelled error with a code goes to AwsException and its message to AwsExceptionMessage, so
  // no SdkException key appears in the expected text.
  a.failure = aws::classify_failure(
      aws::modelled_error("ExecutionLimitExceeded", std::string("too many"), 400, "req-1"));
  a.latency_ms = 42;
  // Key order is fixed: the shared fields, then Fqdn and AccessKey, the status, the three
  // request-id headers each under its own key, the failure, and AttemptLatency last.
  EXPECT_EQ(aws::encode_attempt_record(kCall, a),
            R"({"Version":1,"ClientId":"my-app","Type":"ApiCallAttempt","Service":"SFN",)"
            R"("Api":"StartExecution","Timestamp":1765737000123,"Region":"eu-west-1",)"
            R"("UserAgent":"aws-sdk-cpp/1 linux","Fqdn":"states.eu-west-1.amazonaws.com",)"
            R"("AccessKey":"AKIDEXAMPLE","HttpStatusCode":400,"XAmznRequestId":"req-1",)"
            R"("XAmzRequestId":"s3-style-id","XAmzId2":"id-2",)"
            R"("AwsException":"ExecutionLimitExceeded","AwsExceptionMessage":"too many",)"
            R"("AttemptLatency":42})");
}

TEST(MonitoringRecords, CallRecordByteForByte) {
  aws::CallRecord c;
  c.timestamp_ms = 1765737000000;
  c.attempt_count = 4;
  c.latency_ms = 1500;
  // A coded RequestError wrapping a transport failure is an SDK exception. Its code goes to
  // FinalSdkException, and the whole cause chain, joined by a newline and "caused by:", goes to
  // the message.
  c.final_failure = aws::classify_failure(aws::coded_error(
      "RequestError", "send request failed",
      core::Error(std::make_shared<https::TransportFailure>(
          "POST", "https://h/",
          https::NetError::syscall("dial", "10.0.0.1:443", "connect", ECONNREFUSED)))));
  c.max_retries_exceeded = true;
  aws::MonitoredCall call = kCall;
  // An empty client id is still written, as an empty string, not left out.
  call.client_id = "";
  // The flag MaxRetriesExceeded is written as the number 1, not as true. An error-free call has no
  // final exception keys at all.
  EXPECT_EQ(aws::encode_call_record(call, c),
            R"({"Version":1,"ClientId":"","Type":"ApiCall","Service":"SFN",)"
            R"("Api":"StartExecution","Timestamp":1765737000000,"Region":"eu-west-1",)"
            R"("UserAgent":"aws-sdk-cpp/1 linux","AttemptCount":4,"Latency":1500,)"
            R"("FinalSdkException":"RequestError","FinalSdkExceptionMessage":"RequestError: send )"
            R"(request failed\ncaused by: Post https://h/: dial tcp 10.0.0.1:443: connect: )"
            R"(connection refused","MaxRetriesExceeded":1})");
}

// The empty error gives neither name; a request failure or a modelled error gives an AWS name; a
// coded error gives an SDK name; an error without a code falls back to the SDK name Error.
TEST(MonitoringRecords, Classification) {
  struct Case {
    core::Error err;
    const char* aws;
    const char* sdk;
  } cases[] = {
      {{}, "", ""},
      {aws::request_failure("ThrottlingException", "slow down", 400, "r"), "ThrottlingException",
       ""},
      {aws::modelled_error("InvalidArn", std::nullopt, 400, "r"), "InvalidArn", ""},
      {aws::coded_error("NoCredentialProviders", "none"), "", "NoCredentialProviders"},
      {core::make_error("plain"), "", "Error"},
  };
  for (const auto& c : cases) {
    auto f = aws::classify_failure(c.err);
    EXPECT_EQ(f.aws_exception, c.aws);
    EXPECT_EQ(f.sdk_exception, c.sdk);
  }
}

TEST(MonitoringRecords, LongTextsAreCut) {
  aws::AttemptRecord a;
  // 2000 ASCII bytes plus a two-byte character; only the first 512 bytes are kept.
  a.failure.sdk_exception_message = std::string(2000, 'x') + "\xC3\xA9";
  a.failure.aws_exception_message = std::string(511, 'y') + "\xC3\xA9";  // cut before the é
  std::string r = aws::encode_attempt_record(kCall, a);
  // Matching the closing quote proves the text ends at exactly 512 bytes, not merely that it
  // starts with them.
  EXPECT_NE(r.find("\"SdkExceptionMessage\":\"" + std::string(512, 'x') + "\""), std::string::npos);
  // 511 bytes plus the two-byte character would be 513, one over the limit, so the whole character
  // is dropped rather than split, leaving 511 bytes.
  EXPECT_NE(r.find("\"AwsExceptionMessage\":\"" + std::string(511, 'y') + "\""), std::string::npos);
  // With both messages cut, the record stays under 2000 bytes, even though the SDK message alone
  // was longer than that.
  EXPECT_LT(r.size(), 2000u);
}

}  // namespace

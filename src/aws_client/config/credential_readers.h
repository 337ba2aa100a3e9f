// Readers of what remote credential sources answer: AWS STS's XML, the JSON
// of the container and instance endpoints, and a credential process's output.
// Their errors never carry a secret access key or a session token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aws_client/config/credentials.h"
#include "core/error.h"

namespace aws {

// A credentials value and when it expires (none: never).
struct ReadCredentials {
  CredentialsValue value;
  std::optional<Clock::time_point> expiration;
};

// An RFC 3339 / ISO 8601 UTC time: "2026-12-14T18:30:00Z", with optional
// fractional seconds and a numeric offset in place of "Z". None when the
// text is not such a time.
std::optional<Clock::time_point> parse_timestamp(std::string_view text);

// The answer of an AWS STS action ("AssumeRole", "AssumeRoleWithWebIdentity").
// A 2xx answer yields the credentials with their expiration; any other
// status reads the XML error answer into a RequestFailure ("Code: message"
// with the status and request ID). `request_id` is the answer's
// x-amzn-RequestId header, used when the body names none.
core::Result<ReadCredentials> read_sts_answer(std::string_view action, int status,
                                              std::string_view body,
                                              std::string_view request_id = {});

// What a container or instance credentials endpoint answered: on success
// the credentials; on an error answer its code and message.
struct EndpointAnswer {
  ReadCredentials creds;
  std::string code;     // "Code"/"code"; "Success" or empty on success
  std::string message;  // "Message"/"message"
};

// Reads the JSON of a container or instance credentials answer. A body that
// is not JSON, a credentials answer without both keys, or an Expiration
// that is not a time fails; the caller decides from the status and code
// whether the answer is a success.
core::Result<EndpointAnswer> read_endpoint_json(std::string_view body);

// A credential process's standard output: JSON with Version 1, AccessKeyId,
// SecretAccessKey, optional SessionToken and optional Expiration. Failures
// are plain texts naming what is wrong, never a value.
core::Result<ReadCredentials> read_process_output(std::string_view output);

}  // namespace aws

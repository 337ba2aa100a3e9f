// The AWS JSON 1.0 protocol of the StartExecution call: the request body, the
// request ID, and the decoding of success and error answers into the
// answer record or the call's error value.
#pragma once

#include <string>
#include <string_view>

#include "aws_client/call/sfn_types.h"
#include "core/error.h"
#include "https_client/exchange.h"

namespace aws {

// Appends `text` as a JSON string by the client's own escape table: quote,
// backslash and the control bytes below 0x20 escaped, every other byte
// (0x7F, "<", ">", "&", non-UTF-8 bytes included) unchanged.
void append_body_string(std::string& out, std::string_view text);

// The request body: "input", "name", "stateMachineArn" in that order, each
// present field written (also when empty), absent ones left out.
std::string start_execution_body(const StartExecutionInput& in);

// "X-Amzn-Requestid", else "X-Amz-Request-Id"; empty when neither has a value.
std::string request_id(const https::Headers& headers);

// Decodes a success answer's body into `out` (fields it does not set stay as
// they were). `read_error` is a failure while reading the body. The error is
// the answered "SerializationError" / "failed decoding JSON RPC response".
core::Error decode_success_answer(std::string_view body, const core::Error& read_error, int status,
                                  const std::string& request_id, StartExecutionOutput& out);

// Turns an error answer into the call's error value: a modelled error, an
// answered error, or the answered "SerializationError" / "failed to unmarshal
// response error" with its "UnmarshalError" cause.
core::Error decode_error_answer(std::string_view body, const core::Error& read_error, int status,
                                const std::string& request_id);

// A "startDate" value: seconds since the epoch as a JSON number (fraction cut
// toward zero), or "YYYY-MM-DDTh[h]:mm:ss[.f{1,9}]Z". The error is the
// decoder's description of the fault.
core::Result<UtcTime> parse_epoch_seconds(std::string_view number_literal);
core::Result<UtcTime> parse_utc_text(std::string_view text);

}  // namespace aws

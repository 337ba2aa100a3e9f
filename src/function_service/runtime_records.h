// The records of the run-time protocol: call and reply headers, and the
// arguments and results of Ping and Invoke. Field names and order are those
// that travel on the wire. Each record's `type()` is its static description.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "function_service/record_type.h"

namespace fnsvc {

// Call header, as the peer sends it.
struct Request {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  static const TypeDesc& type();
};

// Reply header; always type id 65 in this process.
struct Response {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  std::string Error;
  static const TypeDesc& type();
};

struct PingRequest {
  static const TypeDesc& type();
};

struct PingResponse {
  static const TypeDesc& type();
};

struct InvokeRequest_Timestamp {
  std::int64_t Seconds = 0;
  std::int64_t Nanos = 0;
  static const TypeDesc& type();
};

struct InvokeRequest {
  std::string Payload;  // bytes
  std::string RequestId;
  std::string XAmznTraceId;
  InvokeRequest_Timestamp Deadline;
  std::string InvokedFunctionArn;
  std::string CognitoIdentityId;
  std::string CognitoIdentityPoolId;
  std::string ClientContext;  // bytes
  static const TypeDesc& type();
};

struct InvokeResponse_Error_StackFrame {
  std::string Path;
  std::int32_t Line = 0;
  std::string Label;
  static const TypeDesc& type();
};

struct InvokeResponse_Error {
  std::string Message;
  std::string Type;
  std::vector<std::shared_ptr<InvokeResponse_Error_StackFrame>> StackTrace;
  bool ShouldExit = false;
  static const TypeDesc& type();
};

struct InvokeResponse {
  std::string Payload;  // bytes
  std::shared_ptr<InvokeResponse_Error> Error;
  static const TypeDesc& type();
};

// The body of a reply that carries an error: no fields, the empty name.
struct Placeholder {
  static const TypeDesc& type();
};

}  // namespace fnsvc

// The records that cross the function's boundary on every invocation, and
// their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace records {

// The invocation's event; encoded anew, the execution's input and the body of
// the answer.
struct Event {
  std::string Comment;
  std::int64_t Number = 0;
  std::int64_t WaitTime = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// The invocation's result in the API Gateway proxy-integration form.
struct ProxyResponse {
  std::int64_t statusCode = 0;
  std::optional<std::map<std::string, std::string>> headers;  // absent: written as null
  std::string body;
  bool isBase64Encoded = false;  // written only when true
};

// The client application of an invocation's client context.
struct ClientApplication {
  std::string installation_id;
  std::string app_title;
  std::string app_version_code;
  std::string app_package_name;
  friend bool operator==(const ClientApplication&, const ClientApplication&) = default;
};

struct ClientContext {
  ClientApplication Client;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> custom;
  friend bool operator==(const ClientContext&, const ClientContext&) = default;
};

// Decodes an invocation payload. The error is a json::SyntaxError or a
// json::UnmarshalTypeError; `out` is assigned only on success.
core::Error decode_event(std::string_view payload, Event& out);

// Decodes a client context by the same rules; `out` is assigned only on
// success.
core::Error decode_client_context(std::string_view text, ClientContext& out);

// The event text: compact, keys in field order.
std::string encode_event(const Event& event);

// The result bytes: "statusCode", "headers", "body", and "isBase64Encoded"
// only when true.
std::string encode_response(const ProxyResponse& response);

}  // namespace records

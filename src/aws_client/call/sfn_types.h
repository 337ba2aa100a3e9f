// The records of the StartExecution call and the client's fixed identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace aws {

struct StartExecutionInput {
  std::optional<std::string> input, name, stateMachineArn;
};

// A point in time in UTC: whole seconds since the Unix epoch and a fraction.
// Wide enough for every year from 0000 to 9999.
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanoseconds = 0;  // 0 to 999999999
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

struct StartExecutionOutput {
  std::optional<std::string> executionArn;
  std::optional<UtcTime> startDate;
};

// The client's identity; the last three are filled in by endpoint selection.
struct ClientInfo {
  std::string service_name = "states";
  std::string service_id = "SFN";
  std::string api_version = "2016-11-23";
  std::string json_version = "1.0";
  std::string target_prefix = "AWSStepFunctions";
  std::string signing_name = "states";
  std::string signing_region;
  std::string endpoint;  // "https://host"; empty when selection failed
  std::string partition_id;
};

}  // namespace aws

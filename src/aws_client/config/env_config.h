// The AWS client's environment variables, read once when the session is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aws_client/config/credentials.h"
#include "core/env.h"
#include "core/error.h"

namespace aws {

// "legacy" or "regional" in any letter case; unset when not given.
enum class EndpointStyle { unset, legacy, regional };

// Parses "legacy"/"regional" (any case); the empty text is unset. Other
// texts fail with "unable to resolve the value of <setting> for <value>".
core::Result<EndpointStyle> parse_endpoint_style(std::string_view value, std::string_view setting);

// The endpoint-style settings, read both from the environment and from the
// shared files.
struct EndpointStyles {
  EndpointStyle sts_regional_endpoints = EndpointStyle::unset;
  EndpointStyle s3_us_east_1_regional_endpoint = EndpointStyle::unset;
};

struct EndpointStyleSetting {
  std::string_view variable;  // in the environment
  std::string_view key;       // in the shared files
  std::string_view setting;   // in the failure text
  EndpointStyle EndpointStyles::*field;
};

// In the order in which they are validated.
inline constexpr EndpointStyleSetting kEndpointStyleSettings[] = {
    {"AWS_STS_REGIONAL_ENDPOINTS", "sts_regional_endpoints", "STSRegionalEndpoint",
     &EndpointStyles::sts_regional_endpoints},
    {"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "s3_us_east_1_regional_endpoint",
     "S3UsEast1RegionalEndpoint", &EndpointStyles::s3_us_east_1_regional_endpoint},
};

struct EnvConfig : EndpointStyles {
  bool shared_config_mode = false;  // AWS_SDK_LOAD_CONFIG
  // Both key ID and secret present, or all three empty.
  CredentialsValue creds;
  std::string role_arn;
  std::string role_session_name;
  std::string web_identity_token_file;
  std::optional<bool> csm_enabled;  // unset leaves it to the shared files
  std::string csm_host;
  std::string csm_port;
  std::string csm_client_id;
  std::string region;
  std::string profile;  // as named by the environment; may be empty
  bool endpoint_discovery_enabled = false;
  std::string shared_credentials_file;
  std::string config_file;
  std::string ca_bundle;
  std::optional<bool> s3_use_arn_region;
};

// Reads the variables in their fixed order. The three validated ones fail
// with their own text (the session wraps it).
core::Result<EnvConfig> load_env_config(const core::Environment& env);

}  // namespace aws

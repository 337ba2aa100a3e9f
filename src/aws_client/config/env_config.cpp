/*
 * Builds EnvConfig from environment variables, read through an injected core::Environment. Most
 * settings are copied as read, with the empty text meaning unset. AWS_SDK_LOAD_CONFIG enables the
 * AWS_DEFAULT_ fallbacks for region and profile. The two endpoint styles and AWS_S3_USE_ARN_REGION
 * are validated, and the first bad value stops loading with an error.
 */
#include "aws_client/config/env_config.h"

#include "aws_client/base/fixed_texts.h"
#include "aws_client/base/text.h"
#include "aws_client/config/file_system.h"
#include "core/text.h"

namespace aws {

namespace {

// The first non-empty of the two; the second is read only when needed.
std::string first_of(const core::Environment& env, std::string_view a, std::string_view b) {
  std::string v = env.get(a);
  if (v.empty()) v = env.get(b);
  return v;
}

}  // namespace

core::Result<EndpointStyle> parse_endpoint_style(std::string_view value, std::string_view setting) {
  if (value.empty()) return {EndpointStyle::unset, {}};
  if (core::ascii_iequals(value, "legacy")) return {EndpointStyle::legacy, {}};
  if (core::ascii_iequals(value, "regional")) return {EndpointStyle::regional, {}};
  return core::fail<EndpointStyle>(
      core::make_error(texts::unresolved_endpoint_style(setting, value)));
}

core::Result<EnvConfig> load_env_config(const core::Environment& env) {
  EnvConfig c;
  c.shared_config_mode = is_true_word(env.get("AWS_SDK_LOAD_CONFIG"));

  std::string id = first_of(env, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  std::string secret = first_of(env, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  std::string token = env.get("AWS_SESSION_TOKEN");
  // Half a key pair is no credentials at all.
  if (!id.empty() && !secret.empty())
    c.creds = {std::move(id), std::move(secret), std::move(token)};

  c.role_arn = env.get("AWS_ROLE_ARN");
  c.role_session_name = env.get("AWS_ROLE_SESSION_NAME");
  c.web_identity_token_file = env.get("AWS_WEB_IDENTITY_TOKEN_FILE");

  if (std::string csm = env.get("AWS_CSM_ENABLED"); !csm.empty()) c.csm_enabled = is_true_word(csm);
  c.csm_host = env.get("AWS_CSM_HOST");
  c.csm_port = env.get("AWS_CSM_PORT");
  c.csm_client_id = env.get("AWS_CSM_CLIENT_ID");

  c.region = env.get("AWS_REGION");
  if (c.region.empty() && c.shared_config_mode) c.region = env.get("AWS_DEFAULT_REGION");
  c.profile = env.get("AWS_PROFILE");
  if (c.profile.empty() && c.shared_config_mode) c.profile = env.get("AWS_DEFAULT_PROFILE");

  if (std::string d = env.get("AWS_ENABLE_ENDPOINT_DISCOVERY"); !d.empty()) {
    // Any non-empty value other than exactly "false" turns discovery on, so "False" or "0" enable
    // it.
    c.endpoint_discovery_enabled = d != "false";
  }

  c.shared_credentials_file = env.get("AWS_SHARED_CREDENTIALS_FILE");
  c.config_file = env.get("AWS_CONFIG_FILE");
  if (c.shared_credentials_file.empty()) {
    // With HOME empty, join_path drops that part and yields the relative path ".aws/credentials";
    // the config file below behaves the same way.
    c.shared_credentials_file = join_path({env.get("HOME"), ".aws", "credentials"});
  }
  if (c.config_file.empty()) c.config_file = join_path({env.get("HOME"), ".aws", "config"});

  c.ca_bundle = env.get("AWS_CA_BUNDLE");

  // Each entry's parsed value is stored through its member pointer into the EndpointStyles base.
  // The first invalid one fails the whole load, and its error is wrapped with the variable's name.
  for (const auto& s : kEndpointStyleSettings) {
    auto r = parse_endpoint_style(env.get(s.variable), s.setting);
    if (!r.ok()) {
      return core::fail<EnvConfig>(
          core::make_error(texts::env_setting_failed(s.variable, r.error.text())));
    }
    c.*s.field = r.value;
  }

  if (std::string v = env.get("AWS_S3_USE_ARN_REGION"); !v.empty()) {
    // Only "true" and "false", in any letter case, are accepted here; any other non-empty text
    // fails the load.
    if (core::ascii_iequals(v, "true")) {
      c.s3_use_arn_region = true;
    } else if (core::ascii_iequals(v, "false")) {
      c.s3_use_arn_region = false;
    } else {
      return core::fail<EnvConfig>(core::make_error(texts::bad_use_arn_region(v)));
    }
  }
  return {std::move(c), {}};
}

}  // namespace aws

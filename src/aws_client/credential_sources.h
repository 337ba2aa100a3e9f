// The credential sources that start-up can choose. Each is made at start with
// everything it needs; only fetching happens later, at the first signing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws_client/credentials.h"
#include "aws_client/env_config.h"

namespace aws {

// Container and instance credentials are fetched again this long before
// they expire: new ones are published at least that early.
inline constexpr std::chrono::minutes kRemoteRefreshWindow{5};

// The code with which a fetch fails for a source whose protocol this build
// does not speak yet.
inline constexpr std::string_view kProviderNotAvailableCode = "ProviderNotAvailable";

// Fixed credentials; they never expire. Empty ones fail every fetch with
// "EmptyStaticCreds" / "static credentials are empty".
class StaticSource final : public CredentialSource {
 public:
  StaticSource(CredentialsValue value, std::string name)
      : value_(std::move(value)), name_(std::move(name)) {}
  core::Result<FetchedCredentials> fetch() override;
  bool may_block() const override { return false; }
  std::string_view name() const override { return name_; }
  const CredentialsValue& value() const { return value_; }

 private:
  CredentialsValue value_;
  std::string name_;
};

// Where AWS STS is reached for the role sources.
struct StsSettings {
  std::string region;
  EndpointStyle style = EndpointStyle::legacy;
};

// AssumeRoleWithWebIdentity with a token read from a file at each fetch.
class WebIdentitySource final : public CredentialSource {
 public:
  WebIdentitySource(std::string role_arn, std::string session_name, std::string token_file,
                    StsSettings sts)
      : role_arn_(std::move(role_arn)),
        session_name_(std::move(session_name)),
        token_file_(std::move(token_file)),
        sts_(std::move(sts)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "WebIdentityCredentials"; }
  const std::string& role_arn() const { return role_arn_; }
  const std::string& session_name() const { return session_name_; }
  const std::string& token_file() const { return token_file_; }
  const StsSettings& sts() const { return sts_; }

 private:
  std::string role_arn_, session_name_, token_file_;
  StsSettings sts_;
};

// AssumeRole, signed with the credentials of `base`.
class AssumeRoleSource final : public CredentialSource {
 public:
  struct Settings {
    std::string role_arn;
    std::string session_name;  // empty: one is generated
    std::string external_id;
    std::optional<std::chrono::seconds> duration;  // none: the source's default
    StsSettings sts;
  };
  AssumeRoleSource(std::shared_ptr<Credentials> base, Settings settings)
      : base_(std::move(base)), settings_(std::move(settings)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "AssumeRoleProvider"; }
  const Credentials& base() const { return *base_; }
  const Settings& settings() const { return settings_; }

 private:
  std::shared_ptr<Credentials> base_;
  Settings settings_;
};

// Runs a command through the shell at each fetch and reads its output.
class ProcessSource final : public CredentialSource {
 public:
  explicit ProcessSource(std::string command) : command_(std::move(command)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "ProcessProvider"; }
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// The container credentials endpoint (a full URL or the fixed address with a
// relative path), with an optional authorization token.
class ContainerSource final : public CredentialSource {
 public:
  static constexpr std::string_view kRelativeHost = "http://169.254.170.2";
  ContainerSource(std::string url, std::string authorization)
      : url_(std::move(url)), authorization_(std::move(authorization)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "CredentialsEndpointProvider"; }
  const std::string& url() const { return url_; }
  bool has_authorization() const { return !authorization_.empty(); }

 private:
  std::string url_;
  std::string authorization_;  // secret: never printed
};

// A container URL refused at start: every fetch fails with
// "CredentialsEndpointError" and the reason.
class RefusedEndpointSource final : public CredentialSource {
 public:
  explicit RefusedEndpointSource(std::string reason) : reason_(std::move(reason)) {}
  core::Result<FetchedCredentials> fetch() override;
  bool may_block() const override { return false; }
  std::string_view name() const override { return "CredentialsEndpointProvider"; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The EC2 instance metadata service with the instance's role.
class InstanceMetadataSource final : public CredentialSource {
 public:
  static constexpr std::string_view kEndpoint = "http://169.254.169.254";
  explicit InstanceMetadataSource(bool disabled) : disabled_(disabled) {}
  core::Result<FetchedCredentials> fetch() override;
  bool may_block() const override { return !disabled_; }
  std::string_view name() const override { return "EC2RoleProvider"; }
  bool disabled() const { return disabled_; }

 private:
  bool disabled_;
};

// The default chain: its one working member is the remote source; when that
// yields nothing the chain fails with "NoCredentialProviders" and hides the
// member's own error.
class DefaultChainSource final : public CredentialSource {
 public:
  explicit DefaultChainSource(std::shared_ptr<CredentialSource> remote)
      : remote_(std::move(remote)) {}
  core::Result<FetchedCredentials> fetch() override;
  bool may_block() const override { return remote_->may_block(); }
  std::string_view name() const override { return "ChainProvider"; }
  const CredentialSource& remote() const { return *remote_; }

 private:
  std::shared_ptr<CredentialSource> remote_;
};

// The chain's failure text.
core::Error no_credential_providers();

}  // namespace aws

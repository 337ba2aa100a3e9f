// The credential sources that start-up can choose. Each is made at start with
// everything it needs; only fetching happens later, at the first signing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws_client/config/credentials.h"
#include "aws_client/config/env_config.h"
#include "aws_client/config/file_system.h"
#include "aws_client/config/process_runner.h"
#include "core/env.h"
#include "https_client/exchange.h"

namespace aws {

// Container and instance credentials are fetched again this long before
// they expire: new ones are published at least that early.
inline constexpr std::chrono::minutes kRemoteRefreshWindow{5};

// How long a remote fetch may take. A fetch is not bounded by any caller's
// context, so each source bounds itself: every exchange gets its own
// deadline, a temporary failure is tried again after a short pause, and the
// whole fetch has a deadline of its own.
struct FetchBounds {
  std::chrono::milliseconds per_exchange;
  int tries;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds whole_fetch;
};

// AWS STS is an internet service behind TLS (the handshake alone may take
// up to 10 s): 10 s an exchange, 3 tries, 30 s in all.
inline constexpr FetchBounds kStsBounds{std::chrono::seconds(10), 3, std::chrono::milliseconds(200),
                                        std::chrono::seconds(30)};
// The link-local services answer from the host itself: AWS's published
// default for them is a 1-second time-out; one more try absorbs a dropped
// packet. 5 s in all covers the three requests of the metadata service.
inline constexpr FetchBounds kInstanceMetadataBounds{
    std::chrono::seconds(1), 2, std::chrono::milliseconds(100), std::chrono::seconds(5)};
inline constexpr FetchBounds kContainerBounds{
    std::chrono::seconds(2), 2, std::chrono::milliseconds(100), std::chrono::seconds(5)};

// Signs a request with Signature Version 4 for `service` in `region`.
using SignFn = std::function<core::Error(https::Request& request, const CredentialsValue& creds,
                                         std::string_view service, std::string_view region,
                                         Clock::time_point when)>;

// What a fetching source uses, injected so that tests give fakes.
struct FetchDeps {
  // Null: there is no transport, and every fetch fails saying so.
  std::shared_ptr<https::Transport> transport;
  const FileSystem* files = &real_file_system();
  NowFn now = Clock::now;
  SignFn sign;  // AssumeRole only; unset fails its fetches
  // Where AWS_EXECUTION_ENV is read for the "User-Agent" of each request.
  const core::Environment* env = &core::process_environment();
};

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
                    StsSettings sts, FetchDeps deps = {})
      : role_arn_(std::move(role_arn)),
        session_name_(std::move(session_name)),
        token_file_(std::move(token_file)),
        sts_(std::move(sts)),
        deps_(std::move(deps)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "WebIdentityCredentials"; }
  const std::string& role_arn() const { return role_arn_; }
  const std::string& session_name() const { return session_name_; }
  const std::string& token_file() const { return token_file_; }
  const StsSettings& sts() const { return sts_; }

 private:
  std::string role_arn_, session_name_, token_file_;
  StsSettings sts_;
  FetchDeps deps_;
  FetchBounds bounds_ = kStsBounds;

 public:
  void set_bounds(FetchBounds b) { bounds_ = b; }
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
  // Requested when no duration is configured: 15 minutes.
  static constexpr std::chrono::seconds kDefaultDuration{900};
  AssumeRoleSource(std::shared_ptr<Credentials> base, Settings settings, FetchDeps deps = {})
      : base_(std::move(base)), settings_(std::move(settings)), deps_(std::move(deps)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "AssumeRoleProvider"; }
  const Credentials& base() const { return *base_; }
  const Settings& settings() const { return settings_; }

 private:
  std::shared_ptr<Credentials> base_;
  Settings settings_;
  FetchDeps deps_;
  FetchBounds bounds_ = kStsBounds;

 public:
  void set_bounds(FetchBounds b) { bounds_ = b; }
};

// Runs a command through the shell at each fetch and reads its output.
class ProcessSource final : public CredentialSource {
 public:
  explicit ProcessSource(std::string command, NowFn now = Clock::now, ProcessLimits limits = {})
      : command_(std::move(command)), now_(std::move(now)), limits_(limits) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "ProcessProvider"; }
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  NowFn now_;
  ProcessLimits limits_;
};

// The container credentials endpoint (a full URL or the fixed address with a
// relative path), with an optional authorization token.
class ContainerSource final : public CredentialSource {
 public:
  static constexpr std::string_view kRelativeHost = "http://169.254.170.2";
  ContainerSource(std::string url, std::string authorization, FetchDeps deps = {})
      : url_(std::move(url)), authorization_(std::move(authorization)), deps_(std::move(deps)) {}
  core::Result<FetchedCredentials> fetch() override;
  std::string_view name() const override { return "CredentialsEndpointProvider"; }
  const std::string& url() const { return url_; }
  bool has_authorization() const { return !authorization_.empty(); }

 private:
  std::string url_;
  std::string authorization_;  // secret: never printed
  FetchDeps deps_;
  FetchBounds bounds_ = kContainerBounds;

 public:
  void set_bounds(FetchBounds b) { bounds_ = b; }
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
  // The session token's lifetime asked for: the longest allowed, 6 hours.
  static constexpr std::string_view kTokenTtlSeconds = "21600";
  explicit InstanceMetadataSource(bool disabled, FetchDeps deps = {})
      : disabled_(disabled), deps_(std::move(deps)) {}
  core::Result<FetchedCredentials> fetch() override;
  bool may_block() const override { return !disabled_; }
  std::string_view name() const override { return "EC2RoleProvider"; }
  bool disabled() const { return disabled_; }

 private:
  bool disabled_;
  FetchDeps deps_;
  FetchBounds bounds_ = kInstanceMetadataBounds;

 public:
  void set_bounds(FetchBounds b) { bounds_ = b; }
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

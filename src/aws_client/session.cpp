/*
 * Builds the session configuration once at start, in a fixed order, and returns the first failure.
 * The order is: environment config, CA bundle opened, shared profile, region, STS settings,
 * credential source, client-side monitoring, and CA roots read last. SourceChooser picks the
 * credential source from environment credentials, then environment web identity, then the profile.
 * It follows source_profile chains and wraps a base source in AssumeRole where the profile names a
 * role. All its sources draw their fetch dependencies from one place and share one signer.
 * start_monitoring reads the CSM settings from the environment or the aws_csm profile, and
 * system_resolve gives the addresses used to vet container URLs.
 */
#include "aws_client/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/base/url.h"
#include "aws_client/call/deps.h"
#include "aws_client/call/sigv4.h"
#include "aws_client/config/credential_sources.h"
#include "aws_client/config/env_config.h"
#include "aws_client/config/shared_config.h"
#include "aws_client/monitoring/sender.h"
#include "aws_client/monitoring/steps.h"
#include "core/text.h"
#include "https_client/resolver.h"

namespace aws {

namespace {

bool is_loopback(const std::string& addr) {
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address written in IPv6 form is judged as IPv4.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Only literals skip resolution; "localhost" is not a literal and goes to the resolver.
bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

using SourcePtr = std::shared_ptr<CredentialSource>;

// The system has no source of MFA token codes.
core::Error mfa_not_supported() {
  // The same coded error ends both MFA paths in from_profile.
  return coded_error(std::string(codes::kTokenProviderNotSet), texts::kMfaNotSupported);
}

// Chooses the credential source at start (everything but fetching).
class SourceChooser {
 public:
  // Keeps references to deps and env, so the chooser must not outlive them; make_session uses it
  // only as a temporary.
  SourceChooser(const SessionDeps& deps, const EnvConfig& env, StsSettings sts)
      : deps_(deps), env_(env), sts_(std::move(sts)) {}

  // An environment web identity token file without a role ARN fails here instead of falling
  // through to the profile.
  core::Result<SourcePtr> choose(const SharedConfig& shared) {
    if (env_.creds.usable()) {
      return {std::make_shared<StaticSource>(env_.creds, "EnvConfigCredentials"), {}};
    }
    if (!env_.web_identity_token_file.empty()) {
      if (env_.role_arn.empty()) {
        return core::fail<SourcePtr>(
            coded_error(std::string(codes::kWebIdentityErr), texts::kRoleArnNotSet));
      }
      return {std::make_shared<WebIdentitySource>(env_.role_arn, env_.role_session_name,
                                                  env_.web_identity_token_file, sts_, sts_deps()),
              {}};
    }
    return from_profile(shared);
  }

 private:
  // Tries the profile's own sources in a fixed order; a source_profile takes precedence even over
  // keys in this profile. Example: profile A has source_profile B and a role_arn, and B holds
  // static keys. The base becomes B's static source, and it is then wrapped in an AssumeRole
  // source for A's role.
  core::Result<SourcePtr> from_profile(const SharedConfig& p) {
    core::Result<SourcePtr> base;
    if (p.source_profile) {
      base = from_profile(*p.source_profile);
    } else if (p.creds.usable()) {
      base.value = std::make_shared<StaticSource>(p.creds, "SharedConfigCredentials");
    } else if (!p.credential_process.empty()) {
      base.value = std::make_shared<ProcessSource>(p.credential_process, deps_.now);
    } else if (!p.credential_source.empty()) {
      base = from_credential_source(p.credential_source);
    } else if (!p.web_identity_token_file.empty()) {
      // This source assumes the profile's role itself, once; a role that needs
      // an MFA token ends start-up here as for every other source.
      if (!p.mfa_serial.empty()) return core::fail<SourcePtr>(mfa_not_supported());
      // Returns directly, skipping the role wrapping below, because this source assumes the role
      // itself.
      return {std::make_shared<WebIdentitySource>(p.role_arn, p.role_session_name,
                                                  p.web_identity_token_file, sts_, sts_deps()),
              {}};
    } else {
      // A profile with no source of its own falls back to the default chain over the remote
      // endpoints.
      base.value = std::make_shared<DefaultChainSource>(remote_source());
    }
    // Without a role, the base is returned as it is, including any failure from the recursion.
    if (!base.ok() || p.role_arn.empty()) return base;

    if (!p.mfa_serial.empty()) return core::fail<SourcePtr>(mfa_not_supported());
    AssumeRoleSource::Settings s;
    s.role_arn = p.role_arn;
    s.session_name = p.role_session_name;
    s.external_id = p.external_id;
    // Only whole minutes beyond the 15-minute minimum count as a choice.
    if (p.duration_seconds / 60 > 15) s.duration = std::chrono::seconds(p.duration_seconds);
    s.sts = sts_;
    // The base source, wrapped in Credentials with the session clock, is what the AssumeRole
    // source is built on.
    return {std::make_shared<AssumeRoleSource>(
                std::make_shared<Credentials>(std::move(base.value), deps_.now), std::move(s),
                sts_deps()),
            {}};
  }

  core::Result<SourcePtr> from_credential_source(const std::string& kind) {
    // Names are compared case-sensitively; any name other than the three below is a shared-config
    // error.
    if (kind == "Environment") {
      return {std::make_shared<StaticSource>(env_.creds, "EnvConfigCredentials"), {}};
    }
    if (kind == "EcsContainer") {
      // EcsContainer requires the relative URI variable specifically, although remote_source would
      // use a full URI first.
      if (deps_.env->get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty()) {
        return core::fail<SourcePtr>(
            coded_error(std::string(codes::kSharedConfigErr), texts::kEcsContainerWithoutUri));
      }
      return {remote_source(), {}};
    }
    // This also goes through remote_source, so container variables in the environment still take
    // precedence over instance metadata.
    if (kind == "Ec2InstanceMetadata") return {remote_source(), {}};
    return core::fail<SourcePtr>(
        coded_error(std::string(codes::kSharedConfigErr), texts::kBadCredentialSource));
  }

  // The container endpoint named by the environment, else instance metadata.
  SourcePtr remote_source() {
    const core::Environment& env = *deps_.env;
    // A refused full URI is logged and kept as a RefusedEndpointSource holding the reason, so
    // start-up carries on.
    if (std::string full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
      core::Error parse_err;
      std::string reason = check_full_uri(full, &parse_err);
      if (!reason.empty()) {
        deps_.logger->print(texts::ignoring_http_provider(
            reason, parse_err ? parse_err.text() : std::string(texts::kNoParseError)));
        return std::make_shared<RefusedEndpointSource>(reason);
      }
      return std::make_shared<ContainerSource>(full, env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                               fetch_deps());
    }
    if (std::string rel = env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      return std::make_shared<ContainerSource>(std::string(ContainerSource::kRelativeHost) + rel,
                                               env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                               fetch_deps());
    }
    // Only "true", in any case, disables instance metadata; "1" does not.
    bool disabled = core::ascii_iequals(env.get("AWS_EC2_METADATA_DISABLED"), "true");
    return std::make_shared<InstanceMetadataSource>(disabled, fetch_deps());
  }

  // Every source's requests go through the process's one HTTPS client, with
  // its roots (the bundle's when one is configured).
  FetchDeps fetch_deps() {
    FetchDeps d;
    // A null transport falls back to default_transport().
    d.transport = deps_.transport ? deps_.transport : default_transport();
    d.files = deps_.files;
    d.now = deps_.now;
    d.env = deps_.env;
    return d;
  }

  FetchDeps sts_deps() {
    FetchDeps d = fetch_deps();
    d.sign = deps_.sign;
    // An injected signer is used as it is. Otherwise one Signer is created on first need and
    // shared by every lambda that captures it.
    if (!d.sign) {
      // One signer for every AssumeRole source of the session: it keeps
      // the derived keys.
      if (!signer_) signer_ = std::make_shared<sigv4::Signer>();
      d.sign = [signer = signer_](https::Request& req, const CredentialsValue& creds,
                                  std::string_view service, std::string_view region,
                                  Clock::time_point when) {
        // Only the error of the signing result is passed back.
        return signer->sign(req, creds, service, region, when).error;
      };
    }
    return d;
  }

  // The reason for refusing a full container URL; empty when it is accepted.
  // Only loopback hosts may receive the credentials' authorization.
  std::string check_full_uri(const std::string& full, core::Error* parse_err) {
    // Only a parse failure fills parse_err. Every other refusal leaves it empty, so the log line
    // uses kNoParseError.
    auto url = parse_url(full);
    if (!url.ok()) {
      *parse_err = url.error;
      return texts::kInvalidUrl + url.error.text();
    }
    const std::string& host = url.value.host;
    if (host.empty()) return texts::kNoHostInUrl;
    std::vector<std::string> addrs;
    if (is_ip_literal(host)) {
      addrs.push_back(host);
    } else {
      auto r = deps_.resolve(host);
      if (!r.ok()) return texts::host_not_resolved(host, r.error.text());
      addrs = std::move(r.value);
    }
    for (const auto& a : addrs) {
      if (!is_loopback(a)) return texts::not_loopback_host(host);
    }
    return {};
  }

  const SessionDeps& deps_;
  const EnvConfig& env_;
  StsSettings sts_;
  std::shared_ptr<sigv4::Signer> signer_;
};

// In shared-config mode the config file is read and then the credentials file; otherwise only the
// credentials file is read.
std::vector<std::string> shared_files(const EnvConfig& env) {
  if (env.shared_config_mode) return {env.config_file, env.shared_credentials_file};
  return {env.shared_credentials_file};
}

// Client-side monitoring, decided and started; only a socket failure is an
// error. Off is a null monitor.
core::Result<std::shared_ptr<Monitor>> start_monitoring(const SessionDeps& deps,
                                                        const EnvConfig& env) {
  // Once the environment decides, whether on or off, the aws_csm profile is never read.
  bool on = false;
  MonitorSettings settings;
  if (env.csm_enabled) {
    on = *env.csm_enabled;
    settings = {env.csm_host, env.csm_port, env.csm_client_id};
  } else {
    // Every key but the role keys: a failure here is that of any other profile.
    auto csm = load_shared_config(
        *deps.files, shared_files(env), "aws_csm",
        env.shared_config_mode ? SharedKeys::all_but_role_keys : SharedKeys::basic);
    // A missing aws_csm profile is silent. Any other load error is only logged, and monitoring
    // stays off without failing the session.
    if (csm.ok()) {
      on = csm.value.csm_enabled;
      settings = {csm.value.csm_host, csm.value.csm_port, csm.value.csm_client_id};
    } else if (!is_profile_not_exists(csm.error)) {
      deps.logger->print(texts::kCsmConfigFailed + csm.error.text());
    }
  }
  // Off is success with a null monitor, so no socket or thread is created.
  if (!on) return {nullptr, {}};
  deps.logger->print(texts::kEnablingCsm);
  // A socket failure is wrapped as a coded UDP error that carries the dial error.
  auto m = Monitor::start(settings);
  if (!m.ok()) {
    return core::fail<std::shared_ptr<Monitor>>(
        coded_error(std::string(codes::kUdpError), texts::kCouldNotConnect, m.error));
  }
  return m;
}

}  // namespace

core::Result<std::vector<std::string>> system_resolve(const std::string& host) {
  // The HTTPS client's own lookups, so that the addresses checked are those
  // it dials.
  auto resolver = https::Resolver::system(core::process_environment());
  // The promise lives in this frame, and result.get() blocks the caller until the lookup callback
  // sets it.
  std::promise<https::LookupResult> answer;
  auto result = answer.get_future();
  resolver->lookup(host, [&answer](https::LookupResult r) { answer.set_value(std::move(r)); });
  https::LookupResult r = result.get();
  if (r.error) return core::fail<std::vector<std::string>>(r.error);
  return {std::move(r.addresses), {}};
}

core::Result<std::shared_ptr<const Session>> make_session(const SessionDeps& deps) {
  using SessionResult = core::Result<std::shared_ptr<const Session>>;
  const core::Environment& env = *deps.env;

  // A bad environment config ends start-up before any file is opened.
  auto env_cfg = load_env_config(env);
  if (!env_cfg.ok()) {
    return core::fail<std::shared_ptr<const Session>>(
        core::make_error(texts::kEnvConfigFailed + env_cfg.error.text()));
  }
  const EnvConfig& ec = env_cfg.value;

  // Opened now, read last; closed when this function returns either way.
  std::unique_ptr<OpenFile> bundle;
  // The bundle is opened first, so a missing file fails early, but it is read only after the
  // credential source and monitoring are set up.
  if (!ec.ca_bundle.empty()) {
    auto f = deps.files->open(ec.ca_bundle);
    if (!f.ok()) {
      return core::fail<std::shared_ptr<const Session>>(coded_error(
          std::string(codes::kLoadCustomCaBundle), texts::kCaBundleOpenFailed, f.error));
    }
    bundle = std::move(f.value);
  }

  SessionConfig cfg;
  cfg.region = env.get("AWS_REGION");
  cfg.logger = deps.logger;

  // An empty profile name means "default".
  std::string profile = ec.profile.empty() ? "default" : ec.profile;
  auto shared = load_shared_config(*deps.files, shared_files(ec), profile,
                                   ec.shared_config_mode ? SharedKeys::all : SharedKeys::basic);
  if (!shared.ok()) {
    // When no profile is named, shared-config mode is off and the environment credentials are
    // usable, any load error is ignored. Otherwise only a missing profile is tolerated. Both cases
    // go on with an empty config under the profile's name.
    bool env_creds_suffice = ec.profile.empty() && !ec.shared_config_mode && ec.creds.usable();
    if (!env_creds_suffice && !is_profile_not_exists(shared.error)) {
      return core::fail<std::shared_ptr<const Session>>(shared.error);
    }
    shared.value = SharedConfig{};
    shared.value.profile = profile;
  }
  const SharedConfig& sc = shared.value;

  // Region precedence is AWS_REGION, then the environment config's region, then the profile's
  // region, the last only in shared-config mode.
  if (cfg.region.empty()) cfg.region = ec.region;
  if (cfg.region.empty() && ec.shared_config_mode) cfg.region = sc.region;

  StsSettings sts;
  sts.region = cfg.region;
  // The STS endpoint style comes from the environment, then the profile, and is legacy when both
  // are unset.
  sts.style = ec.sts_regional_endpoints != EndpointStyle::unset   ? ec.sts_regional_endpoints
              : sc.sts_regional_endpoints != EndpointStyle::unset ? sc.sts_regional_endpoints
                                                                  : EndpointStyle::legacy;
  auto source = SourceChooser(deps, ec, sts).choose(sc);
  if (!source.ok()) return core::fail<std::shared_ptr<const Session>>(source.error);
  cfg.credentials = std::make_shared<Credentials>(std::move(source.value), deps.now);

  auto monitor = start_monitoring(deps, ec);
  if (!monitor.ok()) return core::fail<std::shared_ptr<const Session>>(monitor.error);
  cfg.monitor = std::move(monitor.value);
  // The reporting steps are added only when a monitor was started.
  if (cfg.monitor) add_monitoring_steps(cfg.phases, cfg.monitor);

  if (bundle) {
    auto pem = bundle->read_all();
    if (!pem.ok()) {
      return core::fail<std::shared_ptr<const Session>>(coded_error(
          std::string(codes::kLoadCustomCaBundle), texts::kCaBundleReadFailed, pem.error));
    }
    auto roots = https::RootSet::from_pem(pem.value);
    // A bundle that yields no certificates fails, even though it was read successfully.
    if (roots->empty()) {
      return core::fail<std::shared_ptr<const Session>>(
          coded_error(std::string(codes::kLoadCustomCaBundle), texts::kCaBundleLoadFailed));
    }
    cfg.ca_roots = std::move(roots);
  }

  SessionResult out;
  // The session exists only after every earlier step has passed.
  out.value = std::make_shared<const Session>(std::move(cfg));
  return out;
}

}  // namespace aws

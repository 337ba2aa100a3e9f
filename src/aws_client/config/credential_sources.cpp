/*
 * Fetches credentials from each kind of source: fixed values, the two STS actions, an external
 * command, a container endpoint and the instance metadata service. The network sources send
 * through bounded_exchange, which repeats a request within a per-try deadline and a whole-fetch
 * deadline, pausing between tries, and their answers are read by the credential reader functions.
 * Each fetch wraps its failure in an error coded for its source kind. The container and instance
 * sources return the expiration minus kRemoteRefreshWindow, while the STS and process sources
 * return the expiration as read. AssumeRoleSource gets its signing credentials from a base source,
 * and tells that source to expire when STS calls them expired.
 */
#include "aws_client/config/credential_sources.h"

#include <algorithm>
#include <thread>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/base/headers.h"
#include "aws_client/base/user_agent.h"
#include "aws_client/config/credential_readers.h"
#include "aws_client/config/sts.h"
#include "core/text.h"
#include "https_client/failure.h"

namespace aws {

namespace {

using Deadline = core::Context::Clock::time_point;

// Answers are a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxAnswer = 64 * 1024;

core::Error no_transport() {
  return core::make_error(texts::kNoTransport);
}

// One request sent within a fetch's bounds. `make` builds (and signs) the
// request for each try; `retry` says whether an answer is worth another
// try. Temporary transport failures are tried again too.
core::Result<https::Answer> bounded_exchange(
    https::Transport& transport, const FetchBounds& bounds, Deadline fetch_deadline,
    const std::function<core::Result<https::Request>()>& make,
    const std::function<bool(const https::Answer&)>& retry) {
  // Starts as an empty result that is ok with status 0.
  core::Result<https::Answer> last;
  for (int attempt = 1;; ++attempt) {
    auto start = core::Context::Clock::now();
    // Once the fetch deadline has passed, the last result is returned. If no exchange produced an
    // answer or an error, the result is turned into a deadline error, so it does not pass as a
    // success.
    if (start >= fetch_deadline) {
      if (last.ok() && last.value.status == 0) last.error = core::deadline_exceeded_error();
      return last;
    }
    // make is called for each try, so a request that carries a signature can be signed anew every
    // time.
    auto req = make();
    if (!req.ok()) return core::fail<https::Answer>(req.error);
    // Each try gets the earlier of its own bound and the fetch deadline: with per_exchange at 1 s
    // and 0.4 s of the fetch left, the try gets 0.4 s.
    auto ctx = core::Context::with_deadline(std::min(start + bounds.per_exchange, fetch_deadline));
    last = transport.exchange(req.value, ctx);
    ctx->cancel();
    bool again = false;
    // An answer whose body could not be read fully is treated as a failed exchange.
    if (last.ok() && last.value.body_error) {
      last.error = last.value.body_error;
    }
    if (!last.ok()) {
      // Exchange failures are tried again only when the error is marked temporary.
      again = last.error.temporary();
    } else if (last.value.body.size() > kMaxAnswer) {
      // An answer over 64 KiB ends the fetch at once, with no further try.
      last.error = core::make_error(texts::answer_too_large(kMaxAnswer));
      return last;
    } else {
      again = retry(last.value);
    }
    // tries counts every attempt, so a value of 1 means no retry.
    if (!again || attempt >= bounds.tries) return last;
    // The pause never runs past the fetch deadline; the check at the top of the loop then returns.
    auto resume = std::min(core::Context::Clock::now() + bounds.pause, fetch_deadline);
    std::this_thread::sleep_until(resume);
  }
}

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

bool server_side(int status) {
  // 5xx statuses and 429 (too many requests) are worth another try.
  return status >= 500 || status == 429;
}

std::string request_id_of(const https::Answer& a) {
  auto id = https::find_header(a.headers, "x-amzn-RequestId");
  return id ? std::string(*id) : std::string();
}

// STS answers worth another try: server faults, throttling and the web
// identity provider's own temporary trouble.
bool sts_retry(std::string_view action, const https::Answer& a) {
  if (is_2xx(a.status)) return false;
  if (server_side(a.status)) return true;
  // Any other non-2xx answer is parsed only to learn its error code.
  auto r = read_sts_answer(action, a.status, a.body);
  std::string code = error_code(r.error);
  return code == "Throttling" || code == "ThrottlingException" || code == "IDPCommunicationError";
}

// A role session name when none is configured: unique per fetch.
std::string generated_session_name(const NowFn& now) {
  // Names the session by the current time in nanoseconds, so two fetches get different names
  // unless the clock returns the same value twice.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch());
  return std::string(kClientName) + "-" + std::to_string(ns.count());
}

core::Error send_failure(const core::Error& cause) {
  return coded_error(std::string(codes::kRequestError), texts::kSendRequestFailed, cause);
}

std::optional<Clock::time_point> refresh_at(std::optional<Clock::time_point> expiration) {
  if (!expiration) return std::nullopt;
  // Missing expiration stays missing, meaning no refresh is due.
  return *expiration - kRemoteRefreshWindow;
}

// What every request of a source carries: the client's User-Agent; and,
// for the services on the host itself, the order to bypass any proxy.
https::Request prepared(https::Request req, const FetchDeps& deps, bool direct) {
  // Replaces any User-Agent the request already carries.
  set_header(req.headers, "User-Agent", user_agent_for(*deps.env));
  req.direct = direct;
  return req;
}

core::Error status_error(const https::Answer& a) {
  return core::make_error(texts::answer_status(a.status, a.status_text));
}

}  // namespace

core::Result<FetchedCredentials> StaticSource::fetch() {
  // Values that are not usable fail with a coded error; usable ones are returned with no
  // expiration.
  if (!value_.usable()) {
    return core::fail<FetchedCredentials>(
        coded_error(std::string(codes::kEmptyStaticCreds), texts::kEmptyStaticCreds));
  }
  return {{value_, std::nullopt}, {}};
}

core::Result<FetchedCredentials> WebIdentitySource::fetch() {
  using Out = core::Result<FetchedCredentials>;
  auto fail = [](core::Error cause) {
    return Out{{},
               coded_error(std::string(codes::kWebIdentityErr), texts::kWebIdentityFailed, cause)};
  };
  if (deps_.transport == nullptr) return fail(no_transport());
  // Read anew at each fetch: the file is rotated under the running process.
  auto token = read_file(*deps_.files, token_file_);
  if (!token.ok()) {
    return Out{{},
               coded_error(std::string(codes::kWebIdentityErr),
                           texts::kTokenFileUnreadable + token_file_, token.error)};
  }
  std::string session = session_name_.empty() ? generated_session_name(deps_.now) : session_name_;
  // The request is built once and copied for every try; it is not signed, since the token goes in
  // its parameters.
  const https::Request req =
      prepared(sts_request(sts_endpoint(sts_.region, sts_.style), "AssumeRoleWithWebIdentity",
                           {{"RoleArn", role_arn_},
                            {"RoleSessionName", session},
                            {"WebIdentityToken", std::string(core::trim(token.value))}}),
               deps_, false);
  constexpr std::string_view kAction = "AssumeRoleWithWebIdentity";
  auto answer = bounded_exchange(
      *deps_.transport, bounds_, core::Context::Clock::now() + bounds_.whole_fetch,
      [&] {
        return core::Result<https::Request>{req, {}};
      },
      [&](const https::Answer& a) { return sts_retry(kAction, a); });
  // Any exchange failure, including an answer that is too large, is reported as a send failure.
  if (!answer.ok()) return fail(send_failure(answer.error));
  auto read =
      read_sts_answer(kAction, answer.value.status, answer.value.body, request_id_of(answer.value));
  if (!read.ok()) return fail(read.error);
  return {{std::move(read.value.value), read.value.expiration}, {}};
}

core::Result<FetchedCredentials> AssumeRoleSource::fetch() {
  using Out = core::Result<FetchedCredentials>;
  // Needs both a transport and a signing function; without either one, the fetch fails before the
  // base source is asked.
  if (deps_.transport == nullptr) return Out{{}, no_transport()};
  if (!deps_.sign) {
    return Out{{}, core::make_error(texts::kNoSigner)};
  }
  auto fetch_deadline = core::Context::Clock::now() + bounds_.whole_fetch;
  // The base credentials are fetched within this fetch's own bound.
  auto ctx = core::Context::with_deadline(fetch_deadline);
  core::CancelOnExit release(ctx);
  auto base = base_->get(ctx);
  if (!base.ok()) return Out{{}, base.error};

  std::vector<std::pair<std::string, std::string>> params = {
      {"RoleArn", settings_.role_arn},
      {"RoleSessionName",
       settings_.session_name.empty() ? generated_session_name(deps_.now) : settings_.session_name},
      {"DurationSeconds", std::to_string(settings_.duration.value_or(kDefaultDuration).count())}};
  // ExternalId is sent only when it is configured.
  if (!settings_.external_id.empty()) params.emplace_back("ExternalId", settings_.external_id);
  StsEndpoint endpoint = sts_endpoint(settings_.sts.region, settings_.sts.style);
  constexpr std::string_view kAction = "AssumeRole";

  auto answer = bounded_exchange(
      *deps_.transport, bounds_, fetch_deadline,
      [&]() -> core::Result<https::Request> {
        // Signed anew for each try: a signature is dated.
        https::Request req = prepared(sts_request(endpoint, kAction, params), deps_, false);
        if (auto err = deps_.sign(req, base.value, "sts", endpoint.signing_region, deps_.now())) {
          return core::fail<https::Request>(err);
        }
        return {std::move(req), {}};
      },
      [&](const https::Answer& a) { return sts_retry(kAction, a); });
  if (!answer.ok()) {
    // Transport failures and temporary errors become send failures; other errors, such as a
    // signing failure, are returned as they are.
    if (answer.error.as<https::TransportFailure>() != nullptr || answer.error.temporary()) {
      return Out{{}, send_failure(answer.error)};
    }
    return Out{{}, answer.error};
  }
  auto read =
      read_sts_answer(kAction, answer.value.status, answer.value.body, request_id_of(answer.value));
  if (!read.ok()) {
    std::string code = error_code(read.error);
    // Base credentials that STS calls expired are fetched anew next time.
    if (codes::in(code, codes::kExpiredCredential)) {
      base_->expire();
    }
    return Out{{}, read.error};
  }
  return {{std::move(read.value.value), read.value.expiration}, {}};
}

core::Result<FetchedCredentials> ProcessSource::fetch() {
  using Out = core::Result<FetchedCredentials>;
  auto fail = [](std::string message) {
    return Out{{}, coded_error(std::string(codes::kCredentialProcessError), std::move(message))};
  };
  auto run = run_shell_command(command_, limits_);
  if (!run.ok()) return fail(texts::kProcessFailed + run.error.text());
  const ProcessOutput& p = run.value;
  // A nonzero exit reports its status followed by the trimmed standard error, with "..." appended
  // when that error output was cut.
  if (p.exit_status != 0) {
    std::string message = texts::process_exited(p.exit_status);
    std::string_view err = core::trim(p.err);
    if (!err.empty()) {
      message += ": " + std::string(err);
      if (p.err_truncated) message += "...";
    }
    return fail(std::move(message));
  }
  auto read = read_process_output(p.out);
  // The reader's plain text is appended to the error; the output itself is never quoted.
  if (!read.ok()) return fail(texts::kProcessOutputUnusable + read.error.text());
  return {{std::move(read.value.value), read.value.expiration}, {}};
}

core::Result<FetchedCredentials> ContainerSource::fetch() {
  using Out = core::Result<FetchedCredentials>;
  auto fail = [](std::string message, core::Error cause) {
    return Out{
        {}, coded_error(std::string(codes::kCredentialsEndpointError), std::move(message), cause)};
  };
  if (deps_.transport == nullptr) return fail(texts::kEndpointFailed, no_transport());
  https::Request req;
  req.method = "GET";
  req.url = url_;
  req.headers = {{"Accept", "application/json"}};
  // The Authorization header is sent only when one is configured.
  if (!authorization_.empty()) req.headers.push_back({"Authorization", authorization_});
  req = prepared(std::move(req), deps_, true);
  auto answer = bounded_exchange(
      *deps_.transport, bounds_, core::Context::Clock::now() + bounds_.whole_fetch,
      [&] {
        return core::Result<https::Request>{req, {}};
      },
      [](const https::Answer& a) { return server_side(a.status); });
  if (!answer.ok()) return fail(texts::kEndpointFailed, answer.error);
  const https::Answer& a = answer.value;
  // The body is read before the status is checked, so an error answer's own code can name the
  // cause.
  auto read = read_endpoint_json(a.body);
  if (!is_2xx(a.status)) {
    // The cause is the body's code and message when the body decoded and carries a code, and the
    // bare status otherwise.
    core::Error cause = read.ok() && !read.value.code.empty()
                            ? coded_error(read.value.code, read.value.message)
                            : status_error(a);
    return fail(texts::kEndpointFailed, cause);
  }
  if (!read.ok()) return fail(texts::kEndpointUndecodable, read.error);
  // A 2xx answer whose code is neither empty nor "Success" still fails.
  if (!read.value.code.empty() && read.value.code != "Success") {
    return fail(texts::kEndpointFailed, coded_error(read.value.code, read.value.message));
  }
  return {{std::move(read.value.creds.value), refresh_at(read.value.creds.expiration)}, {}};
}

core::Result<FetchedCredentials> RefusedEndpointSource::fetch() {
  // Always fails, with the reason the source was built with.
  return core::fail<FetchedCredentials>(
      coded_error(std::string(codes::kCredentialsEndpointError), reason_));
}

core::Result<FetchedCredentials> InstanceMetadataSource::fetch() {
  using Out = core::Result<FetchedCredentials>;
  if (disabled_) {
    return Out{{}, coded_error(std::string(codes::kEc2MetadataError), texts::kMetadataDisabled)};
  }
  auto role_error = [](std::string message, core::Error cause) {
    return Out{{},
               coded_error(std::string(codes::kEc2RoleRequestError), std::move(message), cause)};
  };
  if (deps_.transport == nullptr) return role_error(texts::kNoInstanceRole, no_transport());
  // A single deadline covers the token, role list and credentials requests together.
  auto fetch_deadline = core::Context::Clock::now() + bounds_.whole_fetch;
  auto send = [&](https::Request req) {
    req = prepared(std::move(req), deps_, true);
    return bounded_exchange(
        *deps_.transport, bounds_, fetch_deadline,
        [&] {
          return core::Result<https::Request>{req, {}};
        },
        [](const https::Answer& a) { return server_side(a.status); });
  };

  // The session token. A service that cannot give one, for whatever reason
  // (an old service, a 5xx, a hop limit that lets the answer die on the way
  // back from inside a container), is asked without one; only a 400 answer,
  // a request the service calls malformed, ends the fetch.
  std::string token;
  {
    https::Request req;
    req.method = "PUT";
    req.url = std::string(kEndpoint) + "/latest/api/token";
    req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::string(kTokenTtlSeconds)}};
    auto a = send(std::move(req));
    // Only a 400 answer to the token request ends the fetch; any other outcome continues, with or
    // without a token.
    if (a.ok() && a.value.status == 400) {
      return Out{{},
                 coded_error(std::string(codes::kEc2MetadataError), texts::kNoMetadataToken,
                             status_error(a.value))};
    }
    // Only a 2xx answer yields a token; otherwise token stays empty and the later requests are
    // sent without the token header.
    if (a.ok() && is_2xx(a.value.status)) token = std::string(core::trim(a.value.body));
  }
  auto get = [&](const std::string& path) {
    https::Request req;
    req.method = "GET";
    req.url = std::string(kEndpoint) + path;
    if (!token.empty()) req.headers.push_back({"X-aws-ec2-metadata-token", token});
    return send(std::move(req));
  };

  constexpr std::string_view kRolePath = "/latest/meta-data/iam/security-credentials/";
  auto roles = get(std::string(kRolePath));
  if (!roles.ok()) return role_error(texts::kNoInstanceRole, roles.error);
  if (!is_2xx(roles.value.status)) {
    return role_error(texts::kNoInstanceRole, status_error(roles.value));
  }
  std::string_view list = roles.value.body;
  // Only the first line of the role list is used, trimmed: "role-a\nrole-b" gives "role-a".
  std::string role(core::trim(list.substr(0, list.find('\n'))));
  if (role.empty())
    return role_error(texts::kNoInstanceRole, core::make_error(texts::kEmptyRoleList));

  // The role name goes into the path as one segment.
  auto creds = get(std::string(kRolePath) + form_escape(role));
  std::string message = texts::role_credentials_failed(role);
  if (!creds.ok()) return role_error(message, creds.error);
  auto read = read_endpoint_json(creds.value.body);
  if (!is_2xx(creds.value.status)) {
    core::Error cause = read.ok() && !read.value.code.empty()
                            ? coded_error(read.value.code, read.value.message)
                            : status_error(creds.value);
    return role_error(message, cause);
  }
  if (!read.ok()) return role_error(message, read.error);
  // The same code check as the container source: an empty code or "Success" counts as success.
  if (read.value.code != "Success" && !read.value.code.empty()) {
    return role_error(message, coded_error(read.value.code, read.value.message));
  }
  return {{std::move(read.value.creds.value), refresh_at(read.value.creds.expiration)}, {}};
}

core::Result<FetchedCredentials> DefaultChainSource::fetch() {
  auto r = remote_->fetch();
  // Succeeds only with usable credentials; any other outcome, including the remote source's own
  // error, is replaced by the no-providers error.
  if (r.ok() && r.value.value.usable()) return r;
  return core::fail<FetchedCredentials>(no_credential_providers());
}

core::Error no_credential_providers() {
  return coded_error(std::string(codes::kNoCredentialProviders), texts::kNoValidProviders);
}

}  // namespace aws

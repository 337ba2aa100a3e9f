/*
 * Tests session construction from environment variables and the shared config and credentials
 * files. Each test builds a Harness with a variable map, may write a config or credentials file
 * into it, then calls make (usually through made). It then inspects the resulting config(), the
 * log records, or credentials fetched through the chosen source. The helpers downcast the
 * session's credential source with dynamic_cast to reach type-specific accessors. Table-driven
 * tests loop over Case arrays and attach each case's description to its expectations, so a failure
 * names the case. RecordingTransport replaces the HTTPS transport to capture the requests that
 * sources send.
 */
#include "aws_client/session.h"
#include "aws_client/monitoring/sender.h"

#include <gtest/gtest.h>

#include "../https_client/test_certs.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/user_agent.h"
#include "aws_client/config/credential_sources.h"
#include "test_support.h"

namespace {

using aws_test::Harness;
using Vars = std::map<std::string, std::string, std::less<>>;

// Uses EXPECT rather than ASSERT so the helper can sit inside an expression. A failed make is
// reported with its error text, and r.value is returned either way.
std::shared_ptr<const aws::Session> made(Harness& h) {
  auto r = h.make();
  EXPECT_TRUE(r.ok()) << r.error.text();
  return r.value;
}

// Reaches the credential source through the config's credentials object, so it requires make to
// have set credentials.
const aws::CredentialSource& source_of(const aws::Session& s) {
  return s.config().credentials->source();
}

template <class T>
const T& source_as(const aws::Session& s) {
  // A pointer dynamic_cast gives null when the kinds differ. Throwing with the actual source's
  // name turns a wrong kind into a test failure that names what was built, where a null
  // dereference would crash.
  const T* p = dynamic_cast<const T*>(&source_of(s));
  if (p == nullptr) throw std::runtime_error("source is " + std::string(source_of(s).name()));
  return *p;
}

// The base source of an AssumeRole source.
const aws::CredentialSource& base_of(const aws::AssumeRoleSource& s) {
  // base() yields the credentials the role is assumed with; source() unwraps them to the source
  // kind that tests compare by name.
  return s.base().source();
}

// Resolves credentials with a background context, so whatever the source does (read a file, call a
// transport) happens here, synchronously for the caller.
core::Result<aws::CredentialsValue> fetch(const aws::Session& s) {
  return s.config().credentials->get(core::Context::background());
}

// With the harness's Lambda variables the session is expected to log nothing and take region and
// keys from the environment. It installs no monitor and no custom CA roots, keeps parameter
// validation on and leaves the retry count unset.
TEST(Session, LambdaSettingIsQuietAndUsesTheEnvironment) {
  Harness h(aws_test::lambda_vars());
  auto s = made(h);
  EXPECT_TRUE(h.log.records().empty());
  EXPECT_EQ(s->config().region, "eu-west-1");
  EXPECT_EQ(s->config().monitor, nullptr);
  EXPECT_EQ(s->config().ca_roots, nullptr);
  EXPECT_EQ(s->config().logger, &h.log.logger());
  EXPECT_TRUE(s->config().validate_params);
  EXPECT_FALSE(s->config().max_retries.has_value());
  EXPECT_EQ(source_of(*s).name(), "EnvConfigCredentials");
  auto c = fetch(*s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.access_key_id, "AKIDLAMBDA");
  EXPECT_EQ(c.value.secret_access_key, "lambda-secret-value");
  EXPECT_EQ(c.value.session_token, "lambda-session-token");
}

// Each entry in /proc/self/task is one thread of this process, so the count covers every thread;
// this works only on Linux.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Session, LambdaSettingStartsNoThreadAndFetchesInline) {
  Harness h(aws_test::lambda_vars());
  // Counted before make so that any thread started by make or by the fetch would raise the later
  // count above it.
  std::size_t before = thread_count();
  auto s = made(h);
  ASSERT_TRUE(fetch(*s).ok());
  EXPECT_LE(thread_count(), before);  // earlier tests' fetch threads may still be ending
}

// With no variables and no files the region stays empty and the default chain's remote source is
// enabled instance metadata.
TEST(Session, NothingConfiguredGivesTheDefaultChain) {
  Harness h;
  auto s = made(h);
  EXPECT_TRUE(h.log.records().empty());
  EXPECT_EQ(s->config().region, "");
  const auto& chain = source_as<aws::DefaultChainSource>(*s);
  const auto* imds = dynamic_cast<const aws::InstanceMetadataSource*>(&chain.remote());
  ASSERT_NE(imds, nullptr);
  EXPECT_FALSE(imds->disabled());
}

// Disabling instance metadata leaves the chain with no source that can succeed. The chain's error
// is the generic NoCredentialProviders text, not the reason given by the remote source.
TEST(Session, DefaultChainHidesTheRemoteSourcesError) {
  Harness h({{"AWS_EC2_METADATA_DISABLED", "TRUE"}});
  auto s = made(h);
  auto c = fetch(*s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error.text(),
            "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
            "\tFor verbose messaging, switch on the client's verbose credential chain errors "
            "setting.");
}

// Each case pairs variables and an optional profile region with the expected region.
// AWS_DEFAULT_REGION and the profile region count only when AWS_SDK_LOAD_CONFIG is "1" or "True"
// ("yes" does not). AWS_REGION wins over both, and no region value is validated.
TEST(Session, Region) {
  struct Case {
    Vars vars;
    std::string profile_region;  // in ~/.aws/config [default]
    std::string region;
  } cases[] = {
      {{{"AWS_DEFAULT_REGION", "us-east-1"}}, "", ""},
      {{{"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_SDK_LOAD_CONFIG", "1"}}, "", "us-east-1"},
      {{{"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_SDK_LOAD_CONFIG", "True"}}, "", "us-east-1"},
      {{{"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_SDK_LOAD_CONFIG", "yes"}}, "", ""},
      {{{"AWS_REGION", "eu-west-1"},
        {"AWS_DEFAULT_REGION", "us-east-1"},
        {"AWS_SDK_LOAD_CONFIG", "1"}},
       "ap-south-1",
       "eu-west-1"},
      {{{"AWS_SDK_LOAD_CONFIG", "1"}}, "ap-south-1", "ap-south-1"},
      {{}, "ap-south-1", ""},
      {{{"AWS_REGION", "not a region"}}, "", "not a region"},
  };
  // A fresh Harness per case keeps variables and files from leaking between cases.
  for (const auto& c : cases) {
    Harness h(c.vars);
    // The profile region goes into the config file, not the credentials file.
    if (!c.profile_region.empty()) h.config("[default]\nregion = " + c.profile_region + "\n");
    EXPECT_EQ(made(h)->config().region, c.region);
  }
}

// Every case must make make fail with exactly the given text. "@sts" and "@parse" are markers,
// replaced in the loop by texts that include the credentials file's path, which is known only once
// the harness writes the file. The second case shows the STS style is accepted case-insensitively
// as "Regional" before AWS_S3_USE_ARN_REGION="1" is rejected.
TEST(Session, StartUpFailures) {
  aws_test::TempDir dir;
  // The file exists and is readable but holds no PEM block, so it reaches the "failed to load"
  // stage rather than open or read.
  std::string no_cert = dir.write("plain.pem", "no certificate here\n");
  struct Case {
    const char* what;
    Vars vars;
    std::string credentials_file;
    std::string error;
  } cases[] = {
      {"bad STS endpoint style",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       "",
       "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from env "
       "config, unable to resolve the value of STSRegionalEndpoint for global"},
      {"bad S3 ARN region, after a good STS style",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "Regional"}, {"AWS_S3_USE_ARN_REGION", "1"}},
       "",
       "failed to load environment config, invalid value for environment variable, "
       "AWS_S3_USE_ARN_REGION=1, need true or false"},
      {"missing bundle",
       {{"AWS_CA_BUNDLE", dir / "missing.pem"}},
       "",
       "LoadCustomCABundleError: failed to open custom CA bundle PEM file\ncaused by: open " +
           (dir / "missing.pem") + ": No such file or directory"},
      {"unreadable bundle",
       {{"AWS_CA_BUNDLE", dir.path()}},
       "",
       "LoadCustomCABundleError: failed to read custom CA bundle PEM file\ncaused by: read " +
           dir.path() + ": Is a directory"},
      {"bundle without certificates",
       {{"AWS_CA_BUNDLE", no_cert}},
       "",
       "LoadCustomCABundleError: failed to load custom CA bundle PEM file"},
      {"web identity without role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/token"}},
       "",
       "WebIdentityErr: role ARN is not set"},
      {"EcsContainer without relative URI",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nrole_arn = arn:r\ncredential_source = EcsContainer\n",
       "SharedConfigErr: EcsContainer was specified as the credential_source, but "
       "'AWS_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set"},
      {"unknown credential source",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nrole_arn = arn:r\ncredential_source = Ec2\n",
       "SharedConfigErr: credential source values must be EcsContainer, Ec2InstanceMetadata, or "
       "Environment"},
      {"role with MFA",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nrole_arn = arn:r\nmfa_serial = arn:mfa\naws_access_key_id = A\n"
       "aws_secret_access_key = S\n",
       "AssumeRoleTokenProviderNotSetError: the role requires an MFA token code, but no source of "
       "token codes is configured"},
      {"process and credential source",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nrole_arn = arn:r\ncredential_process = run\ncredential_source = Environment\n",
       "SharedConfigErr: only source profile or credential source can be specified, not both"},
      {"web identity profile in mode off",
       {},
       "[default]\nweb_identity_token_file = /t\nrole_arn = arn:r\n",
       "CredentialRequiresARNError: credential type web_identity_token_file requires role_arn, "
       "profile default"},
      {"bad STS style in the profile",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nsts_regional_endpoints = global\n",
       "@sts"},
      {"unparseable file with a named profile",
       {{"AWS_PROFILE", "p"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       "[p]\nbroken\n",
       "@parse"},
      {"unparseable file in mode on, environment credentials",
       {{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       "[p]\nbroken\n",
       "@parse"},
      {"web identity profile with MFA",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nweb_identity_token_file = /t\nrole_arn = arn:r\nmfa_serial = arn:mfa\n",
       "AssumeRoleTokenProviderNotSetError: the role requires an MFA token code, but no source of "
       "token codes is configured"},
      {"CSM port not a number",
       {{"AWS_CSM_ENABLED", "1"}, {"AWS_CSM_PORT", "notaport"}},
       "",
       "UDPError: Could not connect\ncaused by: dial udp: address 127.0.0.1:notaport: invalid "
       "port"},
      {"CSM port above 65535",
       {{"AWS_CSM_ENABLED", "1"}, {"AWS_CSM_PORT", "99999"}},
       "",
       "UDPError: Could not connect\ncaused by: dial udp: address 127.0.0.1:99999: invalid port"},
      {"CSM port negative",
       {{"AWS_CSM_ENABLED", "1"}, {"AWS_CSM_PORT", "-1"}},
       "",
       "UDPError: Could not connect\ncaused by: dial udp: address 127.0.0.1:-1: invalid port"},
      {"CSM port from the profile, above 65535",
       {},
       "[aws_csm]\ncsm_enabled = true\ncsm_port = 65536\n",
       "UDPError: Could not connect\ncaused by: dial udp: address 127.0.0.1:65536: invalid port"},
  };
  // Each case gets its own Harness, so the credentials file and variables of one case never affect
  // the next.
  for (const auto& c : cases) {
    Harness h(c.vars);
    std::string path;
    // path stays empty for cases without a file, and the markers are used only by cases that write
    // one.
    if (!c.credentials_file.empty()) path = h.credentials(c.credentials_file);
    std::string want = c.error;
    // Marker expansion, for example "@sts" with path P becomes "failed to load
    // sts_regional_endpoints from shared config, P, unable to resolve ...".
    if (want == "@sts") {
      want = "failed to load sts_regional_endpoints from shared config, " + path +
             ", unable to resolve the value of STSRegionalEndpoint for global";
    } else if (want == "@parse") {
      want = "SharedConfigLoadError: failed to load config file, " + path +
             "\ncaused by: INIParseError: line 2: expected a section header, a comment or key = "
             "value";
    }
    auto r = h.make();
    // ASSERT ends the test at the first case that unexpectedly succeeds, since comparing its error
    // text would mean nothing.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error.text(), want) << c.what;
  }
}

// Environment keys take priority, so a broken credentials file does not fail make here. Contrast
// the StartUpFailures case where AWS_PROFILE names a profile and the same breakage is fatal.
TEST(Session, ProfileFailuresDroppedWithEnvironmentCredentials) {
  Harness h({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  std::string path = h.credentials("[default]\nbroken\n");
  auto s = made(h);
  EXPECT_EQ(source_of(*s).name(), "EnvConfigCredentials");
  // The CSM load reads the same broken file and says so.
  EXPECT_EQ(h.log.records(),
            std::vector<std::string>{
                "ERROR: failed to load CSM configuration, SharedConfigLoadError: failed to load "
                "config file, " +
                path +
                "\ncaused by: INIParseError: line 2: expected a section header, a comment or key "
                "= value\n"});
}

// A named profile that exists in no file is not an error. With the Lambda keys present they are
// used, and the file's [default] keys are not.
TEST(Session, MissingProfileIsDropped) {
  Vars vars = aws_test::lambda_vars();
  vars["AWS_PROFILE"] = "nowhere";
  Harness h(vars);
  h.credentials("[default]\naws_access_key_id = FILE\naws_secret_access_key = FILES\n");
  auto s = made(h);
  EXPECT_TRUE(h.log.records().empty());
  EXPECT_EQ(fetch(*s).value.access_key_id, "AKIDLAMBDA");

  // Without environment keys the missing profile leaves the default chain, whose source reports
  // the name "ChainProvider".
  Harness bare({{"AWS_PROFILE", "nowhere"}});
  EXPECT_EQ(source_of(*made(bare)).name(), "ChainProvider");
}

TEST(Session, EnvironmentCredentialVariants) {
  // AWS_ACCESS_KEY and AWS_SECRET_KEY are accepted as alternate names and give a static source.
  Harness second({{"AWS_ACCESS_KEY", "A2"}, {"AWS_SECRET_KEY", "S2"}});
  auto s = made(second);
  EXPECT_EQ(source_as<aws::StaticSource>(*s).value().access_key_id, "A2");

  // Half a pair is ignored: the profile's keys serve instead.
  Harness half({{"AWS_ACCESS_KEY_ID", "ENVKEY"}});
  half.credentials("[default]\naws_access_key_id = FILE\naws_secret_access_key = FILES\n");
  auto f = made(half);
  // Only AWS_ACCESS_KEY_ID is set, so the environment pair is incomplete and the [default]
  // profile's keys are chosen instead.
  EXPECT_EQ(source_of(*f).name(), "SharedConfigCredentials");
  EXPECT_EQ(fetch(*f).value.access_key_id, "FILE");
}

// The token file, role ARN and session name come from the environment. The STS settings take their
// region from AWS_REGION and their style from AWS_STS_REGIONAL_ENDPOINTS.
TEST(Session, WebIdentityFromTheEnvironment) {
  Harness h({{"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/token"},
             {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
             {"AWS_ROLE_SESSION_NAME", "sess"},
             {"AWS_REGION", "eu-west-1"},
             {"AWS_STS_REGIONAL_ENDPOINTS", "regional"}});
  auto s = made(h);
  const auto& w = source_as<aws::WebIdentitySource>(*s);
  EXPECT_EQ(w.role_arn(), "arn:aws:iam::1:role/r");
  EXPECT_EQ(w.session_name(), "sess");
  EXPECT_EQ(w.token_file(), "/var/token");
  EXPECT_EQ(w.sts().region, "eu-west-1");
  EXPECT_EQ(w.sts().style, aws::EndpointStyle::regional);
  auto c = fetch(*s);
  ASSERT_FALSE(c.ok());
  // Only the error code is compared, not the full message text.
  EXPECT_EQ(aws::error_code(c.error), "WebIdentityErr");
}

TEST(Session, ProfileSources) {
  Harness h({{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_PROFILE", "p"}});
  // Config-file sections are written "[profile name]". Profile p uses a credential process;
  // profile web uses web identity with its own role and STS style.
  h.config(
      "[profile p]\ncredential_process = /bin/creds\n"
      "[profile web]\nweb_identity_token_file = /t\nrole_arn = arn:web\nrole_session_name = ws\n"
      "sts_regional_endpoints = regional\n");
  auto s = made(h);
  EXPECT_EQ(source_as<aws::ProcessSource>(*s).command(), "/bin/creds");

  // The variable is changed on the same harness and make is called again, so the second session is
  // built from the same config file under a different profile.
  h.env.set("AWS_PROFILE", "web");
  auto w = made(h);
  // The web-identity source assumes the profile's role itself.
  const auto& web = source_as<aws::WebIdentitySource>(*w);
  EXPECT_EQ(web.role_arn(), "arn:web");
  EXPECT_EQ(web.session_name(), "ws");
  EXPECT_EQ(web.sts().style, aws::EndpointStyle::regional);
}

// Each case writes a [default] profile with role_arn and checks the base source the role is
// assumed with, plus the duration. In the first case duration_seconds = 900 is expected to leave
// the duration unset, while the Environment case keeps its 960. The STS style is legacy in every
// case because no profile sets sts_regional_endpoints.
TEST(Session, AssumeRoleSettings) {
  struct Case {
    const char* what;
    std::string profile;
    Vars extra;
    std::string base_name;
    std::optional<std::chrono::seconds> duration;
  } cases[] = {
      {"static keys of the profile itself",
       "role_arn = arn:r\nsource_profile = default\nexternal_id = ext\nrole_session_name = s\n"
       "aws_access_key_id = OWN\naws_secret_access_key = OWNS\nduration_seconds = 900\n",
       {},
       "SharedConfigCredentials",
       std::nullopt},
      {"credential source Environment",
       "role_arn = arn:r\ncredential_source = Environment\nduration_seconds = 960\n",
       {},
       "EnvConfigCredentials",
       std::chrono::seconds(960)},
      {"credential source EcsContainer",
       "role_arn = arn:r\ncredential_source = EcsContainer\n",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}},
       "CredentialsEndpointProvider",
       std::nullopt},
      {"credential source Ec2InstanceMetadata",
       "role_arn = arn:r\ncredential_source = Ec2InstanceMetadata\n",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "EC2RoleProvider",
       std::nullopt},
      {"role alone: default chain", "role_arn = arn:r\n", {}, "ChainProvider", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case starts from load-config on and a region, then adds its own extra variables.
    Vars vars{{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_REGION", "eu-west-1"}};
    // map::insert keeps existing keys, so an extra with the same name as a base variable would be
    // dropped; no case here collides.
    vars.insert(c.extra.begin(), c.extra.end());
    Harness h(vars);
    h.credentials("[default]\n" + c.profile);
    auto s = made(h);
    const auto& role = source_as<aws::AssumeRoleSource>(*s);
    EXPECT_EQ(role.settings().role_arn, "arn:r") << c.what;
    EXPECT_EQ(base_of(role).name(), c.base_name) << c.what;
    EXPECT_EQ(role.settings().duration, c.duration) << c.what;
    EXPECT_EQ(role.settings().sts.style, aws::EndpointStyle::legacy) << c.what;
  }

  // source_profile naming the profile itself makes the role's base a static source built from that
  // profile's own keys, and external_id is carried into the settings.
  Harness self({{"AWS_SDK_LOAD_CONFIG", "1"}});
  self.credentials(
      "[default]\nrole_arn = arn:r\nsource_profile = default\nexternal_id = ext\n"
      "aws_access_key_id = OWN\naws_secret_access_key = OWNS\n");
  auto s = made(self);
  const auto& role = source_as<aws::AssumeRoleSource>(*s);
  EXPECT_EQ(role.settings().external_id, "ext");
  const auto* base = dynamic_cast<const aws::StaticSource*>(&base_of(role));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->value().access_key_id, "OWN");

  // For an EcsContainer base, the relative URI is appended to the fixed container endpoint host.
  // The authorization token is exposed only as has_authorization, never as its value.
  Harness ecs({{"AWS_SDK_LOAD_CONFIG", "1"},
               {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok"}});
  ecs.credentials("[default]\nrole_arn = arn:r\ncredential_source = EcsContainer\n");
  auto e = made(ecs);
  const auto* container =
      dynamic_cast<const aws::ContainerSource*>(&base_of(source_as<aws::AssumeRoleSource>(*e)));
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->url(), "http://169.254.170.2/v2/creds");
  EXPECT_TRUE(container->has_authorization());
}

// Answers every exchange with one AssumeRole answer and keeps the requests.
class RecordingTransport final : public https::Transport {
 public:
  // Copies every request into requests in call order and always answers status 200 with the same
  // AssumeRole XML. The context argument is ignored.
  core::Result<https::Answer> exchange(const https::Request& req,
                                       const core::ContextPtr&) override {
    requests.push_back(req);
    https::Answer a;
    a.status = 200;
    a.body =
        "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
        "<SecretAccessKey>rs</SecretAccessKey><SessionToken>rt</SessionToken><Expiration>"
        "2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
    // The answer paired with an empty error, which the Result treats as success.
    return {a, {}};
  }
  // Read by the tests after fetch returns, to check URL, headers and the direct flag.
  std::vector<https::Request> requests;
};

// The role is assumed with keys from source_profile base. With no sts_regional_endpoints setting
// the request goes to the global STS endpoint and is signed for us-east-1, even though AWS_REGION
// is eu-north-1.
TEST(Session, AssumeRoleIsSignedWithTheBaseCredentials) {
  Harness h({{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_REGION", "eu-north-1"}});
  h.credentials(
      "[default]\nrole_arn = arn:r\nsource_profile = base\n"
      "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  auto transport = std::make_shared<RecordingTransport>();
  // The transport is swapped in the deps before make_session, so every source the session builds
  // uses the recording transport; h.make would not see this replacement.
  aws::SessionDeps d = h.deps();
  d.transport = transport;
  auto s = aws::make_session(d);
  ASSERT_TRUE(s.ok()) << s.error.text();
  auto c = fetch(*s.value);
  ASSERT_TRUE(c.ok()) << c.error.text();
  EXPECT_EQ(c.value.access_key_id, "ASIAROLE");
  ASSERT_EQ(transport->requests.size(), 1u);
  const auto& req = transport->requests[0];
  EXPECT_EQ(req.url, "https://sts.amazonaws.com/");
  auto auth = https::find_header(req.headers, "Authorization");
  ASSERT_TRUE(auth.has_value());
  // rfind with position 0 is a prefix test, checking that the signing credential scope starts with
  // the base key AKIDBASE.
  EXPECT_EQ(auth->rfind("AWS4-HMAC-SHA256 Credential=AKIDBASE/", 0), 0u) << *auth;
  EXPECT_NE(auth->find("/us-east-1/sts/aws4_request"), std::string::npos) << *auth;
  EXPECT_FALSE(req.direct);  // like every AWS call, through a proxy when one is named
}

// One HTTPS client for every request: the link-local credential endpoints
// are reached through the same transport as AWS STS, marked to bypass any
// proxy.
TEST(Session, LinkLocalSourcesUseTheOneTransportDirectly) {
  // The first case expects the container endpoint built from the relative URI. The second, with no
  // container variables, expects the first request to be the instance-metadata token request.
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string url;  // of the first request
  } cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/c"}}, "http://169.254.170.2/v2/c"},
      {{}, "http://169.254.169.254/latest/api/token"},
  };
  for (const auto& c : cases) {
    Harness h(c.vars);
    // The execution environment is expected to appear as an "exec-env/" suffix on the User-Agent
    // of every request.
    h.env.set("AWS_EXECUTION_ENV", "AWS_Lambda_provided.al2");
    auto transport = std::make_shared<RecordingTransport>();
    aws::SessionDeps d = h.deps();
    d.transport = transport;
    auto s = aws::make_session(d);
    ASSERT_TRUE(s.ok());
    (void)fetch(*s.value);  // the recorded answer is not a credentials answer
    ASSERT_FALSE(transport->requests.empty()) << c.url;
    EXPECT_EQ(transport->requests[0].url, c.url);
    // Checks every recorded request, including retries or follow-ups, not just the first one.
    for (const auto& req : transport->requests) {
      EXPECT_TRUE(req.direct) << req.url;
      EXPECT_EQ(https::find_header(req.headers, "User-Agent"),
                aws::user_agent_text() + " exec-env/AWS_Lambda_provided.al2")
          << req.url;
    }
  }
}

// With CSM enabled, the attempt-complete and call-complete phases each hold exactly one monitoring
// step. Without CSM the attempt-complete phase has no steps.
TEST(Session, MonitoringPutsItsStepsFirst) {
  Harness h(aws_test::lambda_vars());
  h.env.set("AWS_CSM_ENABLED", "true");
  h.env.set("AWS_CSM_PORT", "9");
  auto s = made(h);
  ASSERT_NE(s->config().monitor, nullptr);
  EXPECT_EQ(s->config().phases.attempt_complete.step_names(),
            std::vector<std::string>{"monitoring-attempt"});
  EXPECT_EQ(s->config().phases.call_complete.step_names(),
            std::vector<std::string>{"monitoring-call"});

  Harness off(aws_test::lambda_vars());
  EXPECT_TRUE(made(off)->config().phases.attempt_complete.step_names().empty());
}

// credential_source = Environment with only an access key still lets make succeed. The incomplete
// pair fails only when the base credentials are fetched, with EmptyStaticCreds.
TEST(Session, CredentialSourceEnvironmentFailsAtSigning) {
  Harness h({{"AWS_SDK_LOAD_CONFIG", "1"}, {"AWS_ACCESS_KEY_ID", "HALF"}});
  h.credentials("[default]\ncredential_source = Environment\nrole_arn = arn:r\n");
  auto s = made(h);
  const auto& role = source_as<aws::AssumeRoleSource>(*s);
  // const_cast is needed because base() is const while get is not.
  auto base = const_cast<aws::Credentials&>(role.base()).get(core::Context::background());
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error.text(), "EmptyStaticCreds: static credentials are empty");
}

// A full container URI is accepted only when its host is a loopback literal (any 127.x.x.x or ::1)
// or a name whose every address is loopback. Once accepted, the full URI is used and the relative
// one ignored. A refused URI logs its reason ending in "none", puts a RefusedEndpointSource in the
// chain, and fetching yields NoCredentialProviders.
TEST(Session, FullContainerUri) {
  using Addrs = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string url;
    std::map<std::string, Addrs> dns;  // unknown names fail to resolve
    std::string log;                   // empty: accepted
  } cases[] = {
      {"loopback literal", "http://127.0.0.1:8080/creds", {}, ""},
      {"loopback literal, other address", "http://127.1.2.3/creds", {}, ""},
      {"IPv6 loopback", "http://[::1]/creds", {}, ""},
      {"name of loopback addresses",
       "http://creds.local/x",
       {{"creds.local", {"127.0.0.1", "::1"}}},
       ""},
      {"link-local literal",
       "http://169.254.170.23/x",
       {},
       "Ignoring, HTTP credential provider invalid endpoint host, \"169.254.170.23\", only "
       "loopback hosts are allowed. none\n"},
      {"name with one outside address",
       "http://mixed/x",
       {{"mixed", {"127.0.0.1", "10.0.0.1"}}},
       "Ignoring, HTTP credential provider invalid endpoint host, \"mixed\", only loopback hosts "
       "are allowed. none\n"},
      {"name that does not resolve",
       "http://nowhere/x",
       {},
       "Ignoring, HTTP credential provider failed to resolve host \"nowhere\", lookup nowhere: "
       "not found none\n"},
      {"no host",
       "/just/a/path",
       {},
       "Ignoring, HTTP credential provider unable to parse host from local HTTP cred provider URL "
       "none\n"},
      {"unparseable",
       "http://[::1/x",
       {},
       "Ignoring, HTTP credential provider invalid URL, parse \"http://[::1/x\": missing ']' in "
       "host parse \"http://[::1/x\": missing ']' in host\n"},
  };
  for (const auto& c : cases) {
    Harness h({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.url},
               {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/ignored"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret-token"}});
    // The fake resolver captures the current case by reference and is used only while the
    // iteration runs. Names missing from the case's map fail with "lookup <host>: not found",
    // which then appears in the log text.
    h.resolve = [&](const std::string& host) -> core::Result<Addrs> {
      auto it = c.dns.find(host);
      if (it == c.dns.end()) {
        return core::fail<Addrs>(core::make_error("lookup " + host + ": not found"));
      }
      return {it->second, {}};
    };
    auto s = made(h);
    const auto& chain = source_as<aws::DefaultChainSource>(*s);
    // An empty expected log marks a case whose URI must be accepted.
    if (c.log.empty()) {
      EXPECT_TRUE(h.log.records().empty()) << c.what;
      const auto* container = dynamic_cast<const aws::ContainerSource*>(&chain.remote());
      ASSERT_NE(container, nullptr) << c.what;
      EXPECT_EQ(container->url(), c.url);
      continue;
    }
    EXPECT_EQ(h.log.all(), c.log) << c.what;
    EXPECT_NE(dynamic_cast<const aws::RefusedEndpointSource*>(&chain.remote()), nullptr);
    auto f = fetch(*s);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(aws::error_code(f.error), "NoCredentialProviders") << c.what;
  }
}

// The same refused link-local URI reached through a role's Ec2InstanceMetadata credential source.
// Here the base fails with the CredentialsEndpointError that states the host reason, unlike inside
// the default chain.
TEST(Session, RefusedContainerUriFailsWithItsReasonOnItsOwn) {
  Harness h({{"AWS_SDK_LOAD_CONFIG", "1"},
             {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/x"}});
  h.credentials("[default]\nrole_arn = arn:r\ncredential_source = Ec2InstanceMetadata\n");
  auto s = made(h);
  const auto& role = source_as<aws::AssumeRoleSource>(*s);
  auto base = const_cast<aws::Credentials&>(role.base()).get(core::Context::background());
  EXPECT_EQ(base.error.text(),
            "CredentialsEndpointError: invalid endpoint host, \"169.254.170.23\", only loopback "
            "hosts are allowed.");
}

TEST(Session, CertificateBundle) {
  aws_test::TempDir dir;
  // The bundle starts with a non-PEM line; only the two certificate blocks count as roots, and the
  // extra line logs nothing.
  std::string pem = dir.write("ca.pem", "comment\n" + test_certs::self_signed_pem("one") +
                                            test_certs::self_signed_pem("two"));
  Vars vars = aws_test::lambda_vars();
  vars["AWS_CA_BUNDLE"] = pem;
  Harness h(vars);
  auto s = made(h);
  ASSERT_NE(s->config().ca_roots, nullptr);
  EXPECT_EQ(s->config().ca_roots->size(), 2u);
  EXPECT_TRUE(h.log.records().empty());
}

TEST(Session, MonitoringDecision) {
  struct Case {
    const char* what;
    Vars vars;
    std::string csm_profile;  // the [aws_csm] section's keys, in the credentials file
    std::string address;      // empty: off
  } cases[] = {
      {"env on, defaults", {{"AWS_CSM_ENABLED", "true"}}, "", "127.0.0.1:31000"},
      {"env on, localhost any case",
       {{"AWS_CSM_ENABLED", "1"}, {"AWS_CSM_HOST", "LocalHost"}, {"AWS_CSM_PORT", "31001"}},
       "",
       "127.0.0.1:31001"},
      {"env on, IPv6 host", {{"AWS_CSM_ENABLED", "T"}, {"AWS_CSM_HOST", "::1"}}, "", "[::1]:31000"},
      {"env off wins over the profile", {{"AWS_CSM_ENABLED", "false"}}, "csm_enabled = true\n", ""},
      {"env non-word is off", {{"AWS_CSM_ENABLED", "yes"}}, "csm_enabled = true\n", ""},
      {"profile on",
       {},
       "csm_enabled = true\ncsm_port = 31002\ncsm_client_id = me\n",
       "127.0.0.1:31002"},
      {"profile True is not true", {}, "csm_enabled = True\n", ""},
      {"env host ignored when the profile switches it on",
       {{"AWS_CSM_HOST", "10.0.0.1"}},
       "csm_enabled = true\n",
       "127.0.0.1:31000"},
  };
  for (const auto& c : cases) {
    Harness h(c.vars);
    // The CSM settings live in the [aws_csm] section of the credentials file.
    if (!c.csm_profile.empty()) h.credentials("[aws_csm]\n" + c.csm_profile);
    auto s = made(h);
    // An off decision must log nothing; an on decision logs exactly one "Enabling CSM" record.
    if (c.address.empty()) {
      EXPECT_EQ(s->config().monitor, nullptr) << c.what;
      EXPECT_TRUE(h.log.records().empty()) << c.what;
    } else {
      ASSERT_NE(s->config().monitor, nullptr) << c.what;
      EXPECT_EQ(s->config().monitor->address(), c.address) << c.what;
      EXPECT_EQ(h.log.records(), std::vector<std::string>{"Enabling CSM\n"}) << c.what;
    }
  }
}

// The profile "aws_csm" is read with every key but the role keys, so its
// failures in mode on are those of any other profile.
TEST(Session, MonitoringProfileFailureIsLoggedNotFatal) {
  // Each case enables CSM in the profile but adds a key that fails the profile load. make still
  // succeeds, with no monitor and a single ERROR record carrying the failure.
  struct Case {
    const char* what;
    Vars vars;
    std::string csm_profile;
    std::string error;  // "@path" stands for the credentials file's path
  } cases[] = {
      {"web identity without role",
       {},
       "web_identity_token_file = /t\n",
       "CredentialRequiresARNError: credential type web_identity_token_file requires role_arn, "
       "profile aws_csm"},
      {"bad STS style in mode on",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "sts_regional_endpoints = global\n",
       "failed to load sts_regional_endpoints from shared config, @path, unable to resolve the "
       "value of STSRegionalEndpoint for global"},
      {"credential source in mode on, its role not read",
       {{"AWS_SDK_LOAD_CONFIG", "1"}},
       "role_arn = arn:r\ncredential_source = Environment\n",
       "CredentialRequiresARNError: credential type credential_source requires role_arn, profile "
       "aws_csm"},
  };
  for (const auto& c : cases) {
    Harness h(c.vars);
    std::string path = h.credentials("[aws_csm]\ncsm_enabled = true\n" + c.csm_profile);
    std::string want = c.error;
    // 5 is the length of "@path", so only the marker is replaced by the file path.
    if (auto at = want.find("@path"); at != std::string::npos) want.replace(at, 5, path);
    auto s = made(h);
    EXPECT_EQ(s->config().monitor, nullptr) << c.what;
    EXPECT_EQ(h.log.records(),
              std::vector<std::string>{"ERROR: failed to load CSM configuration, " + want + "\n"})
        << c.what;
  }
}

// The role keys of "aws_csm" are not read: a source profile there is no role chain.
TEST(Session, MonitoringProfileIgnoresRoleKeys) {
  // source_profile names a missing profile and mfa_serial is set, yet CSM is enabled with no
  // error, since role keys in aws_csm are not read.
  Harness h({{"AWS_SDK_LOAD_CONFIG", "1"}});
  h.credentials("[aws_csm]\ncsm_enabled = true\nsource_profile = nowhere\nmfa_serial = m\n");
  auto s = made(h);
  EXPECT_NE(s->config().monitor, nullptr);
  EXPECT_EQ(h.log.records(), std::vector<std::string>{"Enabling CSM\n"});
}

// Each case reaches a different failure that could echo input: a malformed key line, an
// unterminated quote, a refused container endpoint holding an auth token, and an MFA role with
// file keys. The log, make's error and, on success, the fetch error are concatenated and must
// contain none of the marker strings.
TEST(Session, SecretsNeverReachLogsOrErrors) {
  const std::string secrets[] = {"SECRET-ENV-1", "TOKEN-ENV-2", "SECRET-FILE-3", "TOKEN-FILE-4",
                                 "AUTH-TOKEN-5"};
  struct Case {
    Vars vars;
    std::string credentials;
  } cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "A"},
        {"AWS_SECRET_ACCESS_KEY", "SECRET-ENV-1"},
        {"AWS_SESSION_TOKEN", "TOKEN-ENV-2"},
        {"AWS_PROFILE", "p"}},
       "[p]\naws_secret_access_key SECRET-FILE-3\n"},
      {{{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "SECRET-ENV-1"}},
       "[default]\naws_secret_access_key = \"SECRET-FILE-3\naws_session_token = TOKEN-FILE-4\n"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "AUTH-TOKEN-5"},
        {"AWS_SESSION_TOKEN", "TOKEN-ENV-2"}},
       ""},
      {{{"AWS_SDK_LOAD_CONFIG", "1"}},
       "[default]\nrole_arn = arn:r\nmfa_serial = m\naws_access_key_id = A\n"
       "aws_secret_access_key = SECRET-FILE-3\naws_session_token = TOKEN-FILE-4\n"},
  };
  for (const auto& c : cases) {
    Harness h(c.vars);
    if (!c.credentials.empty()) h.credentials(c.credentials);
    auto r = h.make();
    // The make error text is collected whether or not make succeeded, so both paths feed the same
    // search.
    std::string seen = h.log.all() + r.error.text();
    if (r.ok()) {
      auto f = fetch(*r.value);
      seen += f.error.text();
    }
    // Streams the matching marker and the whole collected text so a failure shows where the secret
    // appeared.
    for (const auto& s : secrets) EXPECT_EQ(seen.find(s), std::string::npos) << s << " in " << seen;
  }
}

}  // namespace

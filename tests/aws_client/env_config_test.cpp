/*
 * Tests load_env_config against a MapEnvironment filled with chosen variables. The load helper
 * expects success and returns the config, while failure expects an error and returns its text. The
 * cases cover the words that switch shared-config mode and CSM on or off, the fallback names for
 * keys, region and profile, how shared file paths are derived from HOME, the validated endpoint
 * settings and their first reported error, and the endpoint discovery switch.
 */
#include "aws_client/config/env_config.h"

#include <gtest/gtest.h>

#include "core/env.h"

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// EXPECT_TRUE does not stop the test, so after a failed load this still returns r.value and the
// checks that follow report against it.
aws::EnvConfig load(Vars vars) {
  core::MapEnvironment env(std::move(vars));
  auto r = aws::load_env_config(env);
  EXPECT_TRUE(r.ok()) << r.error.text();
  return r.value;
}

// Returns the error text even if the load unexpectedly succeeds; the caller's comparison then
// fails.
std::string failure(Vars vars) {
  core::MapEnvironment env(std::move(vars));
  auto r = aws::load_env_config(env);
  EXPECT_FALSE(r.ok());
  return r.error.text();
}

TEST(EnvConfig, SharedConfigModeNeedsATrueWord) {
  // Only "1", "True" and "t" turn the mode on; "yes", "0" and an empty value leave it off.
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {"True", true}, {"t", true}, {"yes", false}, {"0", false}, {"", false}}) {
    EXPECT_EQ(load({{"AWS_SDK_LOAD_CONFIG", value}}).shared_config_mode, on) << value;
  }
}

// Each case sets variables and expects the resulting key ID, secret and token; a key ID or secret
// alone yields all three empty.
TEST(EnvConfig, Credentials) {
  struct Case {
    const char* what;
    Vars vars;
    std::string id, secret, token;
  } cases[] = {
      {"primary names",
       {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}},
       "A",
       "S",
       "T"},
      {"second names when the first are empty",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_ACCESS_KEY", "A2"}, {"AWS_SECRET_KEY", "S2"}},
       "A2",
       "S2",
       ""},
      {"first name wins",
       {{"AWS_ACCESS_KEY_ID", "A"},
        {"AWS_ACCESS_KEY", "A2"},
        {"AWS_SECRET_ACCESS_KEY", "S"},
        {"AWS_SECRET_KEY", "S2"}},
       "A",
       "S",
       ""},
      {"key ID without a secret is ignored altogether",
       {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SESSION_TOKEN", "T"}},
       "",
       "",
       ""},
      {"secret without a key ID is ignored", {{"AWS_SECRET_ACCESS_KEY", "S"}}, "", "", ""},
  };
  // A fresh environment per case keeps variables from one case out of the next.
  for (const auto& c : cases) {
    auto e = load(c.vars);
    EXPECT_EQ(e.creds.access_key_id, c.id) << c.what;
    EXPECT_EQ(e.creds.secret_access_key, c.secret) << c.what;
    EXPECT_EQ(e.creds.session_token, c.token) << c.what;
  }
}

// AWS_DEFAULT_REGION and AWS_DEFAULT_PROFILE count only once AWS_SDK_LOAD_CONFIG is on, and
// AWS_REGION and AWS_PROFILE win over them when both are set.
TEST(EnvConfig, RegionAndProfileSecondNamesOnlyInSharedConfigMode) {
  Vars defaults{{"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_DEFAULT_PROFILE", "dp"}};
  auto off = load(defaults);
  EXPECT_EQ(off.region, "");
  EXPECT_EQ(off.profile, "");
  // operator[] adds the variable to the same map, so each later load sees every earlier setting.
  defaults["AWS_SDK_LOAD_CONFIG"] = "1";
  auto on = load(defaults);
  EXPECT_EQ(on.region, "us-east-1");
  EXPECT_EQ(on.profile, "dp");
  defaults["AWS_REGION"] = "eu-west-1";
  defaults["AWS_PROFILE"] = "p";
  auto both = load(defaults);
  EXPECT_EQ(both.region, "eu-west-1");
  EXPECT_EQ(both.profile, "p");
}

// An unset or empty AWS_CSM_ENABLED leaves the option absent; "true" and "T" give true, and any
// other non-empty text such as "yes" gives false.
TEST(EnvConfig, CsmSwitch) {
  EXPECT_FALSE(load({}).csm_enabled.has_value());
  EXPECT_FALSE(load({{"AWS_CSM_ENABLED", ""}}).csm_enabled.has_value());
  EXPECT_EQ(load({{"AWS_CSM_ENABLED", "true"}}).csm_enabled, true);
  EXPECT_EQ(load({{"AWS_CSM_ENABLED", "T"}}).csm_enabled, true);
  EXPECT_EQ(load({{"AWS_CSM_ENABLED", "false"}}).csm_enabled, false);
  EXPECT_EQ(load({{"AWS_CSM_ENABLED", "yes"}}).csm_enabled, false);
}

// HOME is cleaned before use ("/home/u//./" gives "/home/u/..."), and without HOME the paths are
// relative; the two explicit file variables are taken verbatim, double slash included.
TEST(EnvConfig, SharedFilePaths) {
  struct Case {
    Vars vars;
    std::string credentials, config;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.aws/credentials", "/home/u/.aws/config"},
      {{{"HOME", "/home/u//./"}}, "/home/u/.aws/credentials", "/home/u/.aws/config"},
      {{}, ".aws/credentials", ".aws/config"},
      {{{"HOME", "/h"}, {"AWS_SHARED_CREDENTIALS_FILE", "creds"}, {"AWS_CONFIG_FILE", "/c//f"}},
       "creds",
       "/c//f"},
  };
  for (const auto& c : cases) {
    auto e = load(c.vars);
    EXPECT_EQ(e.shared_credentials_file, c.credentials);
    EXPECT_EQ(e.config_file, c.config);
  }
}

// Endpoint styles accept "regional" or "legacy" in any case, and AWS_S3_USE_ARN_REGION accepts
// "true" or "false" in any case. The last two cases show that both endpoint settings are read
// before AWS_S3_USE_ARN_REGION.
TEST(EnvConfig, ValidatedRows) {
  struct Case {
    Vars vars;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "Regional"}}, ""},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "LEGACY"}}, ""},
      {{{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       "failed to load, AWS_STS_REGIONAL_ENDPOINTS from env config, unable to resolve the value "
       "of STSRegionalEndpoint for global"},
      {{{"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "regional"}}, ""},
      {{{"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "x"}},
       "failed to load, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT from env config, unable to resolve "
       "the value of S3UsEast1RegionalEndpoint for x"},
      {{{"AWS_S3_USE_ARN_REGION", "TRUE"}}, ""},
      {{{"AWS_S3_USE_ARN_REGION", "False"}}, ""},
      {{{"AWS_S3_USE_ARN_REGION", "1"}},
       "invalid value for environment variable, AWS_S3_USE_ARN_REGION=1, need true or false"},
      // The first bad value in reading order is the one reported.
      {{{"AWS_S3_USE_ARN_REGION", "1"}, {"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
       "failed to load, AWS_STS_REGIONAL_ENDPOINTS from env config, unable to resolve the value "
       "of STSRegionalEndpoint for global"},
      {{{"AWS_S3_USE_ARN_REGION", "1"}, {"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "y"}},
       "failed to load, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT from env config, unable to resolve "
       "the value of S3UsEast1RegionalEndpoint for y"},
  };
  for (const auto& c : cases) {
    // An empty expected error means only that the load must succeed; its result is not inspected.
    if (c.error.empty()) {
      load(c.vars);
    } else {
      EXPECT_EQ(failure(c.vars), c.error);
    }
  }
  // The accepted text is stored as an EndpointStyle, and an absent variable gives unset.
  EXPECT_EQ(load({{"AWS_STS_REGIONAL_ENDPOINTS", "Regional"}}).sts_regional_endpoints,
            aws::EndpointStyle::regional);
  EXPECT_EQ(load({}).sts_regional_endpoints, aws::EndpointStyle::unset);
}

// Only an absent value or the exact lowercase "false" leaves discovery off; "FALSE" and "0" turn
// it on.
TEST(EnvConfig, EndpointDiscoveryIsOnForAnythingButFalse) {
  EXPECT_FALSE(load({}).endpoint_discovery_enabled);
  EXPECT_FALSE(load({{"AWS_ENABLE_ENDPOINT_DISCOVERY", "false"}}).endpoint_discovery_enabled);
  EXPECT_TRUE(load({{"AWS_ENABLE_ENDPOINT_DISCOVERY", "FALSE"}}).endpoint_discovery_enabled);
  EXPECT_TRUE(load({{"AWS_ENABLE_ENDPOINT_DISCOVERY", "0"}}).endpoint_discovery_enabled);
}

}  // namespace

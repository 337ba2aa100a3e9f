/*
 * Tests load_shared_config over a temporary directory that holds a config file and a credentials
 * file. The tests cover which keys each key set reads, how later files and repeated sections
 * override earlier ones, how values are parsed, and the rules tying role settings to source
 * profiles. The fixture's load passes the config path only when mode_on is true, together with
 * SharedKeys::all; otherwise it passes just the credentials path with SharedKeys::basic. ok and
 * error wrap load with the expected outcome. config and credentials overwrite their file, so a
 * test can rewrite the files between loads.
 */
#include "aws_client/config/shared_config.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class SharedConfigTest : public ::testing::Test {
 protected:
  // Loads `profile` from the config file (mode on only) and the credentials
  // file, as start-up does.
  core::Result<aws::SharedConfig> load(const std::string& profile, bool mode_on) {
    std::vector<std::string> paths;
    // The config path goes first, so the credentials file, read after it, overrides its keys.
    if (mode_on) paths.push_back(dir_ / "config");
    paths.push_back(dir_ / "credentials");
    return aws::load_shared_config(aws::real_file_system(), paths, profile,
                                   mode_on ? aws::SharedKeys::all : aws::SharedKeys::basic);
  }
  aws::SharedConfig ok(const std::string& profile, bool mode_on) {
    auto r = load(profile, mode_on);
    EXPECT_TRUE(r.ok()) << r.error.text();
    return r.value;
  }
  std::string error(const std::string& profile, bool mode_on) {
    auto r = load(profile, mode_on);
    EXPECT_FALSE(r.ok());
    return r.error.text();
  }
  void config(const std::string& text) { dir_.write("config", text); }
  void credentials(const std::string& text) { dir_.write("credentials", text); }

  // dir_ / name yields a string path, which the error tests concatenate into the expected
  // messages.
  aws_test::TempDir dir_;
};

// With neither file written, loading "default" still succeeds, keeping the requested name,
// unusable credentials and an empty region.
TEST_F(SharedConfigTest, NoFilesGiveEmptySettings) {
  auto c = ok("default", true);
  EXPECT_EQ(c.profile, "default");
  EXPECT_FALSE(c.creds.usable());
  EXPECT_TRUE(c.region.empty());
}

TEST_F(SharedConfigTest, UnreadableFileIsSkipped) {
  // A directory at the credentials path cannot be read as a file, so it is skipped and the config
  // file's region is still used.
  std::filesystem::create_directories(dir_ / "credentials");  // a folder, not a file
  config("[default]\nregion = eu-north-1\n");
  EXPECT_EQ(ok("default", true).region, "eu-north-1");
}

// A profile that is absent from every file read is an error. is_profile_not_exists lets a caller
// tell this error apart from the others.
TEST_F(SharedConfigTest, MissingProfile) {
  credentials("[other]\naws_access_key_id = A\naws_secret_access_key = S\n");
  auto r = load("dev", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "SharedConfigProfileNotExistsError: failed to get profile, dev");
  EXPECT_TRUE(aws::is_profile_not_exists(r.error));
}

// The config file parses, but the credentials file fails on its second line. The outer error names
// the file that failed, and the INI error counts lines from 1.
TEST_F(SharedConfigTest, ParseFailureNamesTheFile) {
  config("[default]\nregion = x\n");
  credentials("[default]\nnot a key line\n");
  EXPECT_EQ(error("default", true),
            "SharedConfigLoadError: failed to load config file, " + (dir_ / "credentials") +
                "\ncaused by: INIParseError: line 2: expected a section header, a comment or key "
                "= value");
}

// In the config file, [profile dev] serves profile dev. For dev2, both [dev2] and [profile dev2]
// exist, and the bare section wins, which gives region "exact".
TEST_F(SharedConfigTest, SectionLookupAndFileOrder) {
  config(
      "[profile dev]\nregion = eu-west-2\naws_access_key_id = CFGKEY\naws_secret_access_key = "
      "CFGSECRET\n"
      "[dev2]\nregion = exact\n[profile dev2]\nregion = prefixed\n");
  credentials("[dev]\naws_access_key_id = ONLYID\n");
  auto dev = ok("dev", true);
  EXPECT_EQ(dev.region, "eu-west-2");
  // The credentials file has only half a key pair: the config file's pair stays.
  EXPECT_EQ(dev.creds.access_key_id, "CFGKEY");
  EXPECT_EQ(dev.creds.secret_access_key, "CFGSECRET");
  EXPECT_EQ(ok("dev2", true).region, "exact");

  // A complete pair in the later credentials file does replace the config file's pair, and no
  // session token appears.
  credentials("[dev]\naws_access_key_id = CREDKEY\naws_secret_access_key = CREDSECRET\n");
  auto later = ok("dev", true);
  EXPECT_EQ(later.creds.access_key_id, "CREDKEY");
  EXPECT_EQ(later.creds.session_token, "");
}

// A key present in a later file replaces the earlier one, also with an empty value.
TEST_F(SharedConfigTest, EmptyValueInALaterFileReplaces) {
  config(
      "[profile dev]\nregion = eu-west-2\naws_access_key_id = CFGKEY\n"
      "aws_secret_access_key = CFGSECRET\ncredential_process = run\n"
      "sts_regional_endpoints = regional\n");
  credentials(
      "[dev]\nregion =\naws_access_key_id =\naws_secret_access_key =\ncredential_process =\n"
      "sts_regional_endpoints =\n");
  auto dev = ok("dev", true);
  EXPECT_EQ(dev.region, "");
  EXPECT_EQ(dev.creds.access_key_id, "");
  EXPECT_EQ(dev.creds.secret_access_key, "");
  EXPECT_EQ(dev.credential_process, "");
  // An emptied sts_regional_endpoints reads back as unset, not as a parse error.
  EXPECT_EQ(dev.sts_regional_endpoints, aws::EndpointStyle::unset);
}

// With basic keys, region, role_arn and credential_source are ignored even though the file sets
// them. The bogus sts_regional_endpoints value raises no error because it is never read.
// credential_process is read in both modes.
TEST_F(SharedConfigTest, ExtendedKeysOnlyInModeOn) {
  credentials(
      "[default]\nregion = eu-west-3\nrole_arn = arn:r\ncredential_source = Environment\n"
      "sts_regional_endpoints = bogus\ncredential_process = run\n");
  auto off = ok("default", false);
  EXPECT_EQ(off.region, "");
  EXPECT_EQ(off.role_arn, "");
  EXPECT_EQ(off.credential_source, "");
  EXPECT_EQ(off.credential_process, "run");
}

// duration_seconds takes signed decimal integers, and a non-number such as 15m gives 0 without an
// error. csm_enabled is true only for lower-case "true", so "True" gives false. The endpoint style
// is matched without regard to case.
TEST_F(SharedConfigTest, ValueReading) {
  credentials(
      "[a]\nduration_seconds = 960\ncsm_enabled = true\nsts_regional_endpoints = Regional\n"
      "[b]\nduration_seconds = 15m\ncsm_enabled = True\n[c]\nduration_seconds = -5\n");
  auto a = ok("a", true);
  EXPECT_EQ(a.duration_seconds, 960);
  EXPECT_TRUE(a.csm_enabled);
  EXPECT_EQ(a.sts_regional_endpoints, aws::EndpointStyle::regional);
  auto b = ok("b", true);
  EXPECT_EQ(b.duration_seconds, 0);
  EXPECT_FALSE(b.csm_enabled);
  EXPECT_EQ(ok("c", true).duration_seconds, -5);
}

// An endpoint-style value that cannot be resolved fails the whole load. The message names the key,
// the file and the rejected value, and "global" is rejected for sts_regional_endpoints.
TEST_F(SharedConfigTest, BadEndpointStyles) {
  credentials("[default]\nsts_regional_endpoints = global\n");
  EXPECT_EQ(error("default", true),
            "failed to load sts_regional_endpoints from shared config, " + (dir_ / "credentials") +
                ", unable to resolve the value of STSRegionalEndpoint for global");
  credentials("[default]\ns3_us_east_1_regional_endpoint = nope\n");
  EXPECT_EQ(error("default", true),
            "failed to load s3_us_east_1_regional_endpoint from shared config, " +
                (dir_ / "credentials") +
                ", unable to resolve the value of S3UsEast1RegionalEndpoint for nope");
}

// A missing role_arn alongside source_profile, credential_source or web_identity_token_file gives
// CredentialRequiresARNError; with basic keys role_arn is never read, so web identity always lacks
// it. credential_process combined with credential_source or web identity gives one fixed message.
// A source profile that is missing or holds only half a key pair gives
// SharedConfigAssumeRoleError. The a-b loop is reported at b's role. A source profile's own rule
// failure is passed on unchanged, naming that profile.
TEST_F(SharedConfigTest, ConsistencyRules) {
  struct Case {
    const char* what;
    std::string text;
    bool mode_on;
    std::string error;
  } cases[] = {
      {"source profile without role", "[default]\nsource_profile = base\n[base]\n", true,
       "CredentialRequiresARNError: credential type source_profile requires role_arn, profile "
       "default"},
      {"credential source without role", "[default]\ncredential_source = Environment\n", true,
       "CredentialRequiresARNError: credential type credential_source requires role_arn, profile "
       "default"},
      {"web identity in mode off never has a role",
       "[default]\nweb_identity_token_file = /t\nrole_arn = arn:r\n", false,
       "CredentialRequiresARNError: credential type web_identity_token_file requires role_arn, "
       "profile default"},
      {"process and credential source",
       "[default]\nrole_arn = arn:r\ncredential_process = run\ncredential_source = "
       "Environment\n",
       true,
       "SharedConfigErr: only source profile or credential source can be specified, not both"},
      {"process and web identity",
       "[default]\ncredential_process = run\nweb_identity_token_file = /t\nrole_arn = arn:r\n",
       true,
       "SharedConfigErr: only source profile or credential source can be specified, not both"},
      {"missing source profile", "[default]\nrole_arn = arn:r\nsource_profile = nowhere\n", true,
       "SharedConfigAssumeRoleError: failed to load assume role for arn:r, source profile "
       "nowhere has no shared credentials"},
      {"source profile without credentials",
       "[default]\nrole_arn = arn:r\nsource_profile = base\n[base]\nregion = x\n"
       "aws_access_key_id = ONLYID\n",
       true,
       "SharedConfigAssumeRoleError: failed to load assume role for arn:r, source profile base "
       "has no shared credentials"},
      {"loop of two",
       "[a]\nrole_arn = arn:a\nsource_profile = b\n[b]\nrole_arn = arn:b\n"
       "source_profile = a\n",
       true,
       "SharedConfigAssumeRoleError: failed to load assume role for arn:b, source profile a has "
       "no shared credentials"},
      {"source profile's own failure passed on",
       "[default]\nrole_arn = arn:r\nsource_profile = base\n[base]\ncredential_source = Ec2\n",
       true,
       "CredentialRequiresARNError: credential type credential_source requires role_arn, profile "
       "base"},
  };
  for (const auto& c : cases) {
    credentials(c.text);
    // Only the loop case has no [default] section, so it starts from "a"; starting from "default"
    // would give the missing-profile error instead.
    std::string profile = std::string(c.what) == "loop of two" ? "a" : "default";
    EXPECT_EQ(error(profile, c.mode_on), c.error) << c.what;
  }
}

// Once role_arn and source_profile are set, the profile's own key pair is dropped, and the pair
// comes from the source profile's loaded settings.
TEST_F(SharedConfigTest, SourceProfileDropsOwnCredentialKinds) {
  credentials(
      "[default]\nrole_arn = arn:r\nsource_profile = base\naws_access_key_id = OWN\n"
      "aws_secret_access_key = OWNS\n"
      "[base]\naws_access_key_id = BASE\naws_secret_access_key = BASES\n");
  auto c = ok("default", true);
  EXPECT_FALSE(c.creds.usable());
  ASSERT_TRUE(c.source_profile);
  EXPECT_EQ(c.source_profile->creds.access_key_id, "BASE");
}

// A profile that names itself as its source is not treated as a loop. Its source profile carries
// only the keys, with no role_arn, no external_id and no further source.
TEST_F(SharedConfigTest, SelfSourcedProfileUsesItsOwnKeys) {
  credentials(
      "[default]\nrole_arn = arn:r\nsource_profile = default\nexternal_id = x\n"
      "aws_access_key_id = OWN\naws_secret_access_key = OWNS\n");
  auto c = ok("default", true);
  EXPECT_EQ(c.role_arn, "arn:r");
  ASSERT_TRUE(c.source_profile);
  EXPECT_EQ(c.source_profile->creds.access_key_id, "OWN");
  EXPECT_EQ(c.source_profile->role_arn, "");
  EXPECT_EQ(c.source_profile->external_id, "");
  EXPECT_FALSE(c.source_profile->source_profile);
}

// A repeated section replaces the earlier one instead of merging with it, even when another
// section sits between them, so the first key pair is lost.
TEST_F(SharedConfigTest, RepeatedSectionKeepsOnlyTheLastKeys) {
  credentials(
      "[default]\naws_access_key_id = OLD\naws_secret_access_key = OLDS\n"
      "[other]\nx = y\n[default]\ncredential_process = run\n");
  auto c = ok("default", false);
  EXPECT_FALSE(c.creds.usable());
  EXPECT_EQ(c.credential_process, "run");
}

}  // namespace

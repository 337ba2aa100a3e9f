/*
 * Checks how the states endpoint is chosen for a region, which partitions a region name matches,
 * and how an SfnClient built from a test harness behaves. The endpoint tests call the resolver and
 * the partition table directly. The client tests build the client through client_for from a
 * Harness given lambda_vars, so the region they expect, eu-west-1, comes from those settings. The
 * client tests cover the client's service identity, the errors it returns for a canceled or
 * expired context, and its use through the StepFunctionsApi interface.
 */
#include "aws_client/call/sfn_client.h"

#include <gtest/gtest.h>

#include "aws_client/base/endpoints.h"
#include "aws_client/base/errors.h"
#include "test_support.h"

namespace {

// Each row gives a region and the URL, signing region and partition the resolver must return. A
// fips- prefix moves into the host as states-fips and is dropped from the signing region, except
// for fips-us-gov-west-1, which gets the plain host. Well-formed but unlisted regions such as
// eu-south-9 and xx-test-9 resolve under aws. Upper-case input is kept as given.
TEST(Endpoints, Selection) {
  struct Case {
    std::string region, url, signing_region, partition;
  } cases[] = {
      {"eu-west-1", "https://states.eu-west-1.amazonaws.com", "eu-west-1", "aws"},
      {"us-east-1", "https://states.us-east-1.amazonaws.com", "us-east-1", "aws"},
      {"af-south-1", "https://states.af-south-1.amazonaws.com", "af-south-1", "aws"},
      {"eu-south-9", "https://states.eu-south-9.amazonaws.com", "eu-south-9", "aws"},
      {"cn-north-1", "https://states.cn-north-1.amazonaws.com.cn", "cn-north-1", "aws-cn"},
      {"cn-northwest-1", "https://states.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1",
       "aws-cn"},
      {"us-gov-west-1", "https://states.us-gov-west-1.amazonaws.com", "us-gov-west-1",
       "aws-us-gov"},
      {"us-gov-east-1", "https://states.us-gov-east-1.amazonaws.com", "us-gov-east-1",
       "aws-us-gov"},
      {"us-iso-east-1", "https://states.us-iso-east-1.c2s.ic.gov", "us-iso-east-1", "aws-iso"},
      {"us-iso-west-7", "https://states.us-iso-west-7.c2s.ic.gov", "us-iso-west-7", "aws-iso"},
      {"us-isob-east-1", "https://states.us-isob-east-1.sc2s.sgov.gov", "us-isob-east-1",
       "aws-iso-b"},
      {"xx-test-9", "https://states.xx-test-9.amazonaws.com", "xx-test-9", "aws"},
      {"fips-us-east-1", "https://states-fips.us-east-1.amazonaws.com", "us-east-1", "aws"},
      {"fips-us-east-2", "https://states-fips.us-east-2.amazonaws.com", "us-east-2", "aws"},
      {"fips-us-west-1", "https://states-fips.us-west-1.amazonaws.com", "us-west-1", "aws"},
      {"fips-us-west-2", "https://states-fips.us-west-2.amazonaws.com", "us-west-2", "aws"},
      {"fips-us-gov-east-1", "https://states-fips.us-gov-east-1.amazonaws.com", "us-gov-east-1",
       "aws-us-gov"},
      {"fips-us-gov-west-1", "https://states.us-gov-west-1.amazonaws.com", "us-gov-west-1",
       "aws-us-gov"},
      {"EU-WEST-1", "https://states.EU-WEST-1.amazonaws.com", "EU-WEST-1", "aws"},
  };
  for (const auto& c : cases) {
    auto r = aws::resolve_states_endpoint(c.region);
    ASSERT_TRUE(r.ok()) << c.region;
    EXPECT_EQ(r.value.url, c.url) << c.region;
    EXPECT_EQ(r.value.signing_region, c.signing_region) << c.region;
    EXPECT_EQ(r.value.partition_id, c.partition) << c.region;
    EXPECT_EQ(r.value.signing_name, "states");
  }
  // An empty region is the only input here that must fail to resolve.
  EXPECT_FALSE(aws::resolve_states_endpoint("").ok());
}

// The match vector is indexed by table position, so the table must hold exactly five partitions in
// this order. cn-north_x-12 shows that an underscore is accepted. A trailing letter, an empty
// middle part or a missing number matches nothing. xx-west-1 matches no partition, yet Selection
// expects xx-test-9 to resolve under aws, so resolution does not rest on a pattern match alone.
TEST(Endpoints, RegionPatterns) {
  const auto& p = aws::partitions();
  ASSERT_EQ(p.size(), 5u);
  struct Case {
    std::string region;
    std::vector<bool> match;  // per partition, in table order
  } cases[] = {
      {"me-central-2", {true, false, false, false, false}},
      {"us-gov-west-1", {false, false, true, false, false}},
      {"us-iso-east-1", {false, false, false, true, false}},
      {"us-isob-east-1", {false, false, false, false, true}},
      {"cn-north_x-12", {false, true, false, false, false}},
      {"eu-west-1a", {false, false, false, false, false}},
      {"eu--1", {false, false, false, false, false}},
      {"eu-west-", {false, false, false, false, false}},
      {"xx-west-1", {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].matches(c.region), c.match[i]) << c.region << " " << p[i].id;
    }
  }
}

// A failed make is reported through EXPECT with its error text, and the client is still built from
// the made value.
aws::SfnClient client_for(aws_test::Harness& h) {
  auto s = h.make();
  EXPECT_TRUE(s.ok()) << s.error.text();
  return aws::SfnClient(*s.value);
}

// The identity fields are fixed values for this service's JSON protocol. The region-dependent
// fields, signing_region, endpoint and partition_id, follow the harness region. Building the
// client must also leave the harness log empty.
TEST(SfnClient, IdentityInTheLambdaSetting) {
  aws_test::Harness h(aws_test::lambda_vars());
  auto c = client_for(h);
  const auto& i = c.info();
  EXPECT_EQ(i.service_name, "states");
  EXPECT_EQ(i.service_id, "SFN");
  EXPECT_EQ(i.api_version, "2016-11-23");
  EXPECT_EQ(i.json_version, "1.0");
  EXPECT_EQ(i.target_prefix, "AWSStepFunctions");
  EXPECT_EQ(i.signing_name, "states");
  EXPECT_EQ(i.signing_region, "eu-west-1");
  EXPECT_EQ(i.endpoint, "https://states.eu-west-1.amazonaws.com");
  EXPECT_EQ(i.partition_id, "aws");
  EXPECT_EQ(c.max_retries(), 3);
  EXPECT_EQ(c.config().region, "eu-west-1");
  EXPECT_TRUE(h.log.records().empty());
}

// A context that has already ended gives RequestCanceled, and the cause text tells a cancel apart
// from a deadline. The third call reuses the canceled context but leaves the third request field
// empty, and it gets InvalidParams, so validation runs before the context is checked.
TEST(SfnClient, EndedContextIsCanceled) {
  aws_test::Harness h(aws_test::lambda_vars());
  auto client = client_for(h);
  auto ctx = core::Context::with_cancel(core::Context::background());
  ctx->cancel();
  auto r = client.StartExecution(ctx, {"{}", std::nullopt, "arn"});
  EXPECT_EQ(r.error.text(),
            "RequestCanceled: request context canceled\ncaused by: context canceled");
  // A deadline set to the current time already counts as exceeded.
  auto expired = core::Context::with_deadline(std::chrono::system_clock::now());
  r = client.StartExecution(expired, {"{}", std::nullopt, "arn"});
  EXPECT_EQ(r.error.text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  // The parameter check still comes first.
  r = client.StartExecution(ctx, {"{}", std::nullopt, ""});
  EXPECT_EQ(r.error.type_name(), "InvalidParams");
}

// A call through the base interface pointer reaches SfnClient's override. The empty third field
// makes it fail validation before any request is built.
TEST(SfnClient, UsableThroughTheHandlersInterface) {
  aws_test::Harness h(aws_test::lambda_vars());
  auto s = h.make();
  ASSERT_TRUE(s.ok());
  std::unique_ptr<aws::StepFunctionsApi> api = std::make_unique<aws::SfnClient>(*s.value);
  auto r = api->StartExecution(core::Context::background(), {"{}", std::nullopt, ""});
  EXPECT_EQ(r.error.type_name(), "InvalidParams");
}

}  // namespace

/*
 * Holds a fixed table of partitions and picks the Step Functions endpoint for a region. Partitions
 * are tried in table order, and the first one that lists the region or whose prefix pattern
 * matches it wins. If none does, the first entry, "aws", is used. Within the chosen partition, a
 * special entry for the region supplies both host and signing region; otherwise the URL is built
 * from the region and the partition's DNS suffix.
 */
#include "aws_client/base/endpoints.h"

#include <algorithm>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"

namespace aws {

namespace {

// Only ASCII letters, digits and '_' count, whatever the locale.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "-" word "-" number, nothing after.
bool matches_tail(std::string_view s) {
  // A worked example: after the prefix "us", the tail is "-east-1". The leading '-' is dropped,
  // the word "east" ends at i = 4, s[4] is '-', and "1" is all digits, so it matches. "-east"
  // fails the i >= size test, and "-east-1a" fails the digit test.
  if (s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  std::size_t i = 0;
  while (i < s.size() && is_word_char(s[i])) ++i;
  if (i == 0 || i >= s.size() || s[i] != '-') return false;
  std::string_view num = s.substr(i + 1);
  return !num.empty() &&
         std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool Partition::matches(std::string_view region) const {
  // The tail must follow the prefix exactly. Under prefix "us", "us-gov-west-1" leaves
  // "-gov-west-1": the word "gov" and '-' pass, but "west-1" is not all digits. So it fails here
  // and is caught by the "us-gov" partition instead.
  return std::any_of(region_prefixes.begin(), region_prefixes.end(), [&](std::string_view p) {
    return region.substr(0, p.size()) == p && matches_tail(region.substr(p.size()));
  });
}

bool Partition::lists(std::string_view region) const {
  // The comparison is exact and case-sensitive.
  return std::find(regions.begin(), regions.end(), region) != regions.end();
}

const std::vector<Partition>& partitions() {
  // Order matters, because the first partition that lists or matches a region wins.
  static const std::vector<Partition> table = {
      {"aws",
       "AWS Standard",
       "amazonaws.com",
       {"us", "eu", "ap", "sa", "ca", "me", "af"},
       {"af-south-1",     "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ap-south-1",
        "ap-southeast-1", "ap-southeast-2", "ca-central-1",   "eu-central-1",   "eu-north-1",
        "eu-south-1",     "eu-west-1",      "eu-west-2",      "eu-west-3",      "me-south-1",
        "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",
        "fips-us-east-1", "fips-us-east-2", "fips-us-west-1", "fips-us-west-2"},
       {{"fips-us-east-1", "states-fips.us-east-1.amazonaws.com", "us-east-1"},
        {"fips-us-east-2", "states-fips.us-east-2.amazonaws.com", "us-east-2"},
        {"fips-us-west-1", "states-fips.us-west-1.amazonaws.com", "us-west-1"},
        {"fips-us-west-2", "states-fips.us-west-2.amazonaws.com", "us-west-2"}}},
      {"aws-cn", "AWS China", "amazonaws.com.cn", {"cn"}, {"cn-north-1", "cn-northwest-1"}, {}},
      {"aws-us-gov",
       "AWS GovCloud (US)",
       "amazonaws.com",
       {"us-gov"},
       {"us-gov-east-1", "us-gov-west-1", "fips-us-gov-east-1", "fips-us-gov-west-1"},
       {{"fips-us-gov-east-1", "states-fips.us-gov-east-1.amazonaws.com", "us-gov-east-1"},
        {"fips-us-gov-west-1", "states.us-gov-west-1.amazonaws.com", "us-gov-west-1"}}},
      {"aws-iso", "AWS ISO (US)", "c2s.ic.gov", {"us-iso"}, {"us-iso-east-1"}, {}},
      {"aws-iso-b", "AWS ISOB (US)", "sc2s.sgov.gov", {"us-isob"}, {"us-isob-east-1"}, {}},
  };
  return table;
}

core::Result<ResolvedEndpoint> resolve_states_endpoint(std::string_view region) {
  const auto& table = partitions();
  // A non-empty region that nothing accepts, such as "xx-foo-1", still resolves under "aws" to a
  // host ending in "amazonaws.com".
  const Partition* p = &table.front();
  for (const auto& candidate : table) {
    if (candidate.lists(region) || candidate.matches(region)) {
      p = &candidate;
      break;
    }
  }
  // The check can sit after the search because an empty region matches nothing there: no list
  // holds "", and matches_tail needs at least a leading '-'.
  if (region.empty()) {
    return core::fail<ResolvedEndpoint>(
        coded_error(std::string(codes::kMissingEndpoint), texts::kNoEndpoint));
  }
  ResolvedEndpoint out;
  out.signing_name = "states";
  out.partition_id = std::string(p->id);
  for (const auto& s : p->special) {
    if (s.region == region) {
      out.url = "https://" + std::string(s.host);
      out.signing_region = std::string(s.signing_region);
      return {std::move(out), {}};
    }
  }
  out.url = "https://states." + std::string(region) + "." + std::string(p->dns_suffix);
  out.signing_region = std::string(region);
  return {std::move(out), {}};
}

}  // namespace aws

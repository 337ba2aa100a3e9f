// The partition table of Step Functions and endpoint selection for a region.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace aws {

struct SpecialEndpoint {
  std::string_view region;  // the region name as configured, e.g. "fips-us-east-1"
  std::string_view host;
  std::string_view signing_region;
};

struct Partition {
  std::string_view id;
  std::string_view name;
  std::string_view dns_suffix;
  // A region matches when it is one of these prefixes, then "-", a word of
  // letters, digits or "_", "-" and a number.
  std::vector<std::string_view> region_prefixes;
  std::vector<std::string_view> regions;  // listed for Step Functions
  std::vector<SpecialEndpoint> special;

  bool matches(std::string_view region) const;
  bool lists(std::string_view region) const;
};

// The five partitions, in the order they are tried.
const std::vector<Partition>& partitions();

struct ResolvedEndpoint {
  std::string url;  // "https://host", no port, no path
  std::string signing_region;
  std::string signing_name;
  std::string partition_id;
};

// Selects the Step Functions endpoint ("states") for `region`: the first
// partition that lists or matches it, else "aws". An empty region fails.
core::Result<ResolvedEndpoint> resolve_states_endpoint(std::string_view region);

}  // namespace aws

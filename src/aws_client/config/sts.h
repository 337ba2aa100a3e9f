// Where and how AWS STS is asked for role credentials (query protocol,
// version 2011-06-15).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws_client/config/env_config.h"
#include "https_client/exchange.h"

namespace aws {

struct StsEndpoint {
  std::string url;  // "https://host/"
  std::string signing_region;
};

// The global endpoint (signed for us-east-1) for the regions that the
// "legacy" style sends there and for an empty region; otherwise the
// regional host in the region's partition.
StsEndpoint sts_endpoint(std::string_view region, EndpointStyle style);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string form_escape(std::string_view s);

// A POST of "Action=...&Version=2011-06-15&..." as a form body.
https::Request sts_request(const StsEndpoint& endpoint, std::string_view action,
                           const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace aws

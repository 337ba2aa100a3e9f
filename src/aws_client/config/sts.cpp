/*
 * Builds the STS endpoint for a region and the form-encoded POST request for an STS action.
 * sts_endpoint chooses either the global host or a regional one, and sts_request encodes the
 * action and its parameters into a body sent to that endpoint's URL.
 */
#include "aws_client/config/sts.h"

#include <algorithm>
#include <array>
#include <memory>

#include "aws_client/base/endpoints.h"
#include "aws_client/base/text.h"

namespace aws {

namespace {

// Regions that the "legacy" style sends to the global endpoint.
constexpr std::array<std::string_view, 15> kLegacyGlobal = {
    "ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2", "ca-central-1",
    "eu-central-1",   "eu-north-1", "eu-west-1",      "eu-west-2",      "eu-west-3",
    "sa-east-1",      "us-east-1",  "us-east-2",      "us-west-1",      "us-west-2"};

// Returns the DNS suffix of the first partition that lists or matches the region; a region no
// partition knows gets the first partition's suffix.
std::string_view dns_suffix_for(std::string_view region) {
  for (const auto& p : partitions()) {
    if (p.lists(region) || p.matches(region)) return p.dns_suffix;
  }
  return partitions().front().dns_suffix;
}

}  // namespace

StsEndpoint sts_endpoint(std::string_view region, EndpointStyle style) {
  bool global =
      region.empty() || region == "aws-global" ||
      (style != EndpointStyle::regional &&
       std::find(kLegacyGlobal.begin(), kLegacyGlobal.end(), region) != kLegacyGlobal.end());
  if (global) return {"https://sts.amazonaws.com/", "us-east-1"};
  return {"https://sts." + std::string(region) + "." + std::string(dns_suffix_for(region)) + "/",
          std::string(region)};
}

std::string form_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_percent_escaped(out, s, false);
  return out;
}

https::Request sts_request(const StsEndpoint& endpoint, std::string_view action,
                           const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body = "Action=" + form_escape(action) + "&Version=2011-06-15";
  // Parameters follow in the order given, with each key and value escaped separately.
  for (const auto& [k, v] : params) body += "&" + form_escape(k) + "=" + form_escape(v);
  https::Request req;
  req.method = "POST";
  req.url = endpoint.url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = std::make_shared<const std::string>(std::move(body));
  return req;
}

}  // namespace aws

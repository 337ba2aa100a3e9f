// Every error code that the AWS client gives or tests, in one table: the codes
// it sets itself, the code sets the retry rules read, and the service's
// modelled codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace aws::codes {

// Codes the client sets on its own error values: in the call,
inline constexpr std::string_view kInvalidEndpointURL = "InvalidEndpointURL";
inline constexpr std::string_view kMissingRegion = "MissingRegion";
inline constexpr std::string_view kMissingEndpoint = "MissingEndpoint";
inline constexpr std::string_view kInvalidParameter = "InvalidParameter";
inline constexpr std::string_view kRequestError = "RequestError";
inline constexpr std::string_view kRequestCanceled = "RequestCanceled";
inline constexpr std::string_view kSerializationError = "SerializationError";
inline constexpr std::string_view kUnmarshalError = "UnmarshalError";
inline constexpr std::string_view kNoCredentialProviders = "NoCredentialProviders";
// in reading the configuration and choosing the credential source,
inline constexpr std::string_view kIniParseError = "INIParseError";
inline constexpr std::string_view kSharedConfigLoadError = "SharedConfigLoadError";
inline constexpr std::string_view kProfileNotExists = "SharedConfigProfileNotExistsError";
inline constexpr std::string_view kCredentialRequiresArn = "CredentialRequiresARNError";
inline constexpr std::string_view kSharedConfigAssumeRole = "SharedConfigAssumeRoleError";
inline constexpr std::string_view kSharedConfigErr = "SharedConfigErr";
inline constexpr std::string_view kLoadCustomCaBundle = "LoadCustomCABundleError";
inline constexpr std::string_view kTokenProviderNotSet = "AssumeRoleTokenProviderNotSetError";
// in fetching credentials,
inline constexpr std::string_view kEmptyStaticCreds = "EmptyStaticCreds";
inline constexpr std::string_view kWebIdentityErr = "WebIdentityErr";
inline constexpr std::string_view kCredentialProcessError = "CredentialProcessError";
inline constexpr std::string_view kCredentialsEndpointError = "CredentialsEndpointError";
inline constexpr std::string_view kEc2MetadataError = "EC2MetadataError";
inline constexpr std::string_view kEc2RoleRequestError = "EC2RoleRequestError";
// and in starting client-side monitoring.
inline constexpr std::string_view kUdpError = "UDPError";

// The sets a code may belong to; a code may be in several.
enum Set : std::uint32_t {
  kTransient = 1u << 0,          // retried whatever the status code
  kExpiredCredential = 1u << 1,  // retried, and the cached credentials emptied
  kThrottling = 1u << 2,         // retried with the longer pauses
  kSerialization = 1u << 3,      // retried when their cause says so
  kModelled = 1u << 4,           // the service's own errors: a kind of their own
};

// Whether `code` (compared exactly) is in `set`.
bool in(std::string_view code, Set set);

// The codes of one set, in table order.
std::vector<std::string_view> of(Set set);

}  // namespace aws::codes

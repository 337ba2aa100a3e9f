// The fixed texts of the AWS client that reach the invoker or the log reader:
// the messages of its failures, the names of their kinds and the lines it
// logs. Every one is exact, byte for byte: tests and the README quote them.
// A text with a variable part is a small function that builds it, or a
// prefix the caller completes. The error codes are in codes.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace aws::texts {

// ---- error values ----

// Kind names of the three unmodelled kinds; a modelled error's kind name is
// its code. None of them is a modelled code.
inline constexpr char kCodedErrorKind[] = "AWSError";
inline constexpr char kRequestFailureKind[] = "RequestFailure";
inline constexpr char kInvalidParamsKind[] = "InvalidParams";

// How they read: "Code: message", for an answered failure kStatusCode, the
// status, kRequestId and the ID; then kCausedBy and the causes.
inline constexpr char kStatusCode[] = "\n\tstatus code: ";
inline constexpr char kRequestId[] = ", request id: ";
inline constexpr char kCausedBy[] = "\ncaused by: ";
// After the parameter check's code and the number of faults.
inline constexpr char kValidationErrors[] = " validation error(s) found.\n";

// ---- the call ----

inline constexpr char kNoRegion[] = "could not find region configuration";
inline constexpr char kNoEndpoint[] =
    "could not resolve an endpoint for states: the region is empty";
inline constexpr char kInvalidEndpointUri[] = "invalid endpoint uri";
inline constexpr char kNoCredentialsObject[] = "no credentials object is configured";
// The transport failed (also a credential source's request to STS).
inline constexpr char kSendRequestFailed[] = "send request failed";
inline constexpr char kRequestCanceled[] = "request context canceled";
// Logged when a signature grew too old before the request went out.
inline constexpr char kResigning[] = "request expired, resigning\n";

// The parameter check's faults.
inline constexpr char kMinimumFieldSize[] = "minimum field size of 1";
inline constexpr char kMissingRequiredField[] = "missing required field";

// Answers that could not be read.
inline constexpr char kBadAnswer[] = "failed decoding JSON RPC response";
inline constexpr char kBadErrorAnswer[] = "failed to unmarshal response error";
inline constexpr char kBadErrorMessage[] = "failed decoding error message";
inline constexpr char kErrorMessageMissing[] = "error message missing";

// A startDate that is no time, and its kind.
inline constexpr char kTimeParseErrorKind[] = "TimeParseError";
// "startDate number 1e40 is out of range".
std::string start_date_out_of_range(std::string_view literal);
// "cannot parse \"x\" as a UTC time (YYYY-MM-DDThh:mm:ss[.f]Z)".
std::string not_a_utc_time(std::string_view text);

// ---- configuration and credentials ----

// The environment.
inline constexpr char kEnvConfigFailed[] = "failed to load environment config, ";
// "failed to load, AWS_STS_REGIONAL_ENDPOINTS from env config, <reason>".
std::string env_setting_failed(std::string_view variable, std::string_view reason);
// "unable to resolve the value of STSRegionalEndpoint for x".
std::string unresolved_endpoint_style(std::string_view setting, std::string_view value);
// "invalid value for environment variable, AWS_S3_USE_ARN_REGION=x, need true or false".
std::string bad_use_arn_region(std::string_view value);

// The CA bundle.
inline constexpr char kCaBundleOpenFailed[] = "failed to open custom CA bundle PEM file";
inline constexpr char kCaBundleReadFailed[] = "failed to read custom CA bundle PEM file";
inline constexpr char kCaBundleLoadFailed[] = "failed to load custom CA bundle PEM file";

// Files and child processes: the kinds of their system failures.
inline constexpr char kPathErrorKind[] = "PathError";
inline constexpr char kSyscallErrorKind[] = "SyscallError";
// "timed out after 60000 ms".
std::string process_timed_out(long long ms);
// "output exceeds 65536 bytes".
std::string process_output_too_large(std::size_t bytes);

// The shared files.
// "line 3: empty section name".
std::string ini_fault(std::size_t line, std::string_view what);
inline constexpr char kIniNoClosingBracket[] = "section header without closing ']'";
inline constexpr char kIniTextAfterHeader[] = "unexpected text after section header";
inline constexpr char kIniEmptySectionName[] = "empty section name";
inline constexpr char kIniNotKeyValue[] = "expected a section header, a comment or key = value";
inline constexpr char kIniMissingKey[] = "missing key before '='";
inline constexpr char kIniKeyOutsideSection[] = "key outside of any section";
inline constexpr char kConfigFileFailed[] = "failed to load config file, ";
inline constexpr char kNoProfile[] = "failed to get profile, ";
// "credential type source_profile requires role_arn, profile p".
std::string role_arn_required(std::string_view kind, std::string_view profile);
inline constexpr char kSourceKindsCombined[] =
    "only source profile or credential source can be specified, not both";
// "failed to load assume role for arn, source profile p has no shared credentials".
std::string source_profile_without_credentials(std::string_view role_arn,
                                               std::string_view source_profile);
// "failed to load sts_regional_endpoints from shared config, path, <reason>".
std::string shared_setting_failed(std::string_view key, std::string_view path,
                                  std::string_view reason);

// Choosing the credential source.
inline constexpr char kRoleArnNotSet[] = "role ARN is not set";
inline constexpr char kMfaNotSupported[] =
    "the role requires an MFA token code, but no source of token codes is configured";
inline constexpr char kEcsContainerWithoutUri[] =
    "EcsContainer was specified as the credential_source, but "
    "'AWS_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set";
inline constexpr char kBadCredentialSource[] =
    "credential source values must be EcsContainer, Ec2InstanceMetadata, or Environment";

// A full container URL that is refused: the line logged, then the reason
// (also the refused source's failure) and the URL's parse error or "none".
// "Ignoring, HTTP credential provider <reason> <parse error>".
std::string ignoring_http_provider(std::string_view reason, std::string_view parse_error);
inline constexpr char kNoParseError[] = "none";
inline constexpr char kInvalidUrl[] = "invalid URL, ";
inline constexpr char kNoHostInUrl[] = "unable to parse host from local HTTP cred provider URL";
// "failed to resolve host \"h\", <reason>".
std::string host_not_resolved(std::string_view host, std::string_view reason);
// "invalid endpoint host, \"h\", only loopback hosts are allowed.".
std::string not_loopback_host(std::string_view host);

// Fetching credentials.
inline constexpr char kCannotStartFetch[] = "cannot start fetching credentials: ";
inline constexpr char kNoTransport[] = "no HTTP transport is available for fetching credentials";
// "the answer's body exceeds 65536 bytes".
std::string answer_too_large(std::size_t bytes);
// "status 404" or "status 404 Not Found".
std::string answer_status(int status, std::string_view status_text);
inline constexpr char kEmptyStaticCreds[] = "static credentials are empty";
inline constexpr char kNoValidProviders[] =
    "no valid providers in chain. Deprecated.\n"
    "\tFor verbose messaging, switch on the client's verbose credential chain errors setting.";

// AWS STS.
inline constexpr char kWebIdentityFailed[] = "failed to retrieve credentials";
inline constexpr char kTokenFileUnreadable[] = "unable to read file at ";
inline constexpr char kNoSigner[] = "no request signer is available for AssumeRole";
inline constexpr char kBadStsErrorAnswer[] = "failed to decode query XML error response";
inline constexpr char kNoErrorElement[] = "no Error element with a Code in the error answer";
inline constexpr char kBadStsAnswer[] = "failed decoding Query response";
// "XML syntax error: <description> at offset 12".
std::string xml_syntax_error(std::string_view description, long long offset);
// "no AssumeRoleResponse/AssumeRoleResult/Credentials element".
std::string no_credentials_element(std::string_view response, std::string_view result);
inline constexpr char kNoAccessKeyId[] = "Credentials without an AccessKeyId";
inline constexpr char kNoSecretAccessKey[] = "Credentials without a SecretAccessKey";
inline constexpr char kNoExpiration[] = "Credentials without an Expiration";
inline constexpr char kExpirationNotATime[] = "the Expiration is not a time: ";

// The credential process.
inline constexpr char kProcessFailed[] = "credential process failed: ";
// "credential process exited with status 3".
std::string process_exited(int status);
inline constexpr char kProcessOutputUnusable[] = "credential process output is unusable: ";
inline constexpr char kOutputEmpty[] = "the output is empty";
inline constexpr char kOutputNotCredentials[] = "the output is not a credentials object: ";
inline constexpr char kOutputNoVersion[] = "the output has no Version";
inline constexpr char kOutputBadVersion[] = "the output's Version is not 1";
inline constexpr char kOutputNoAccessKeyId[] = "the output has no AccessKeyId";
inline constexpr char kOutputNoSecretAccessKey[] = "the output has no SecretAccessKey";
inline constexpr char kOutputExpirationNotATime[] = "the output's Expiration is not a time: ";

// The container endpoint and instance metadata.
inline constexpr char kEndpointFailed[] = "failed to load credentials";
inline constexpr char kEndpointUndecodable[] = "failed to decode credentials";
inline constexpr char kAnswerEmpty[] = "empty answer body";
inline constexpr char kAnswerNotCredentials[] = "the answer is not a credentials object: ";
inline constexpr char kAnswerNoKeys[] = "the answer has no AccessKeyId or no SecretAccessKey";
inline constexpr char kAnswerExpirationNotATime[] = "the answer's Expiration is not a time: ";
inline constexpr char kMetadataDisabled[] =
    "access to the instance metadata service is disabled by AWS_EC2_METADATA_DISABLED";
inline constexpr char kNoMetadataToken[] = "failed to get the metadata session token";
inline constexpr char kNoInstanceRole[] = "no EC2 instance role found";
inline constexpr char kEmptyRoleList[] = "empty EC2 Role list";
// "failed to get r EC2 instance role credentials".
std::string role_credentials_failed(std::string_view role);

// ---- monitoring ----

inline constexpr char kEnablingCsm[] = "Enabling CSM";
// Logged before the reason when the monitoring profile cannot be read.
inline constexpr char kCsmConfigFailed[] = "ERROR: failed to load CSM configuration, ";
// The socket could not be opened: the message, then the socket's failure,
// whose kind is kOpErrorKind.
inline constexpr char kCouldNotConnect[] = "Could not connect";
inline constexpr char kOpErrorKind[] = "OpError";
// "dial udp 127.0.0.1:31000: <reason>".
std::string dial_failed(std::string_view address, std::string_view reason);
// "dial udp: address 127.0.0.1:99999: invalid port".
std::string dial_bad_port(std::string_view address);

}  // namespace aws::texts

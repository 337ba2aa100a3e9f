/*
 * Builds the messages of fixed_texts.h that have a variable part. Each function joins fixed
 * fragments with the caller's values: views are copied in with str, texts that need quoting go
 * through quote from text.h, and numbers go through std::to_string. Every fragment, including
 * commas and spaces, is part of the exact text callers and tests expect, so changing any byte
 * changes what the invoker sees.
 */
#include "aws_client/base/fixed_texts.h"

#include "aws_client/base/text.h"

namespace aws::texts {

namespace {

// Turns a view into a std::string so it can join a chain of + with string literals, because a
// literal and a string_view cannot be added directly.
std::string str(std::string_view s) {
  return std::string(s);
}

}  // namespace

// The literal is used as the input spelled it, for example "1e40", not re-rendered from a parsed
// number.
std::string start_date_out_of_range(std::string_view literal) {
  return "startDate number " + str(literal) + " is out of range";
}

std::string not_a_utc_time(std::string_view text) {
  // quote adds the double quotes and escapes, so the input x gives: cannot parse "x" as a UTC time
  // (...).
  return "cannot parse " + quote(text) + " as a UTC time (YYYY-MM-DDThh:mm:ss[.f]Z)";
}

std::string env_setting_failed(std::string_view variable, std::string_view reason) {
  // The comma right after "load" is part of the exact text.
  return "failed to load, " + str(variable) + " from env config, " + str(reason);
}

std::string unresolved_endpoint_style(std::string_view setting, std::string_view value) {
  return "unable to resolve the value of " + str(setting) + " for " + str(value);
}

std::string bad_use_arn_region(std::string_view value) {
  return "invalid value for environment variable, AWS_S3_USE_ARN_REGION=" + str(value) +
         ", need true or false";
}

// A value of 60000 gives "timed out after 60000 ms".
std::string process_timed_out(long long ms) {
  return "timed out after " + std::to_string(ms) + " ms";
}

std::string process_output_too_large(std::size_t bytes) {
  return "output exceeds " + std::to_string(bytes) + " bytes";
}

std::string ini_fault(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + str(what);
}

std::string role_arn_required(std::string_view kind, std::string_view profile) {
  return "credential type " + str(kind) + " requires role_arn, profile " + str(profile);
}

std::string source_profile_without_credentials(std::string_view role_arn,
                                               std::string_view source_profile) {
  return "failed to load assume role for " + str(role_arn) + ", source profile " +
         str(source_profile) + " has no shared credentials";
}

std::string shared_setting_failed(std::string_view key, std::string_view path,
                                  std::string_view reason) {
  return "failed to load " + str(key) + " from shared config, " + str(path) + ", " + str(reason);
}

std::string ignoring_http_provider(std::string_view reason, std::string_view parse_error) {
  return "Ignoring, HTTP credential provider " + str(reason) + " " + str(parse_error);
}

std::string host_not_resolved(std::string_view host, std::string_view reason) {
  // The host is quoted, so an empty host still shows as "".
  return "failed to resolve host " + quote(host) + ", " + str(reason);
}

std::string not_loopback_host(std::string_view host) {
  return "invalid endpoint host, " + quote(host) + ", only loopback hosts are allowed.";
}

std::string answer_too_large(std::size_t bytes) {
  return "the answer's body exceeds " + std::to_string(bytes) + " bytes";
}

// An empty status text leaves only the number: (404, "") gives "status 404", and (404, "Not
// Found") gives "status 404 Not Found".
std::string answer_status(int status, std::string_view status_text) {
  std::string text = "status " + std::to_string(status);
  if (!status_text.empty()) text += " " + str(status_text);
  return text;
}

// The offset is printed as a plain decimal after the description.
std::string xml_syntax_error(std::string_view description, long long offset) {
  return "XML syntax error: " + str(description) + " at offset " + std::to_string(offset);
}

std::string no_credentials_element(std::string_view response, std::string_view result) {
  return "no " + str(response) + "/" + str(result) + "/Credentials element";
}

std::string process_exited(int status) {
  return "credential process exited with status " + std::to_string(status);
}

std::string role_credentials_failed(std::string_view role) {
  return "failed to get " + str(role) + " EC2 instance role credentials";
}

std::string dial_failed(std::string_view address, std::string_view reason) {
  return "dial udp " + str(address) + ": " + str(reason);
}

// No reason is passed in here; ": invalid port" is fixed text.
std::string dial_bad_port(std::string_view address) {
  return "dial udp: address " + str(address) + ": invalid port";
}

}  // namespace aws::texts

/*
 * Keeps one table of error codes, each tagged with a bit mask of the sets it belongs to, and
 * answers two questions against it: whether a code is in a set, and which codes a set holds. The
 * table is built and sorted once on first use. `in` binary-searches it, while `of` walks it in
 * sorted order. Both read the same static vector, and no other state is shared.
 */
#include "aws_client/base/codes.h"

#include <algorithm>

namespace aws::codes {

namespace {

// `in` checks only the first entry whose code matches, so a code that belongs to several sets must
// carry all their bits in this one entry rather than appear twice.
struct Entry {
  std::string_view code;
  std::uint32_t sets;
};

// The whole table, sorted by code.
const std::vector<Entry>& table() {
  // A function-local static built by a lambda, so the vector is filled and sorted on the first
  // call only; every later call returns the same sorted vector.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> e = {
        // Set by the client; the retry rules read the first and the last two.
        {kRequestError, kTransient},
        {kSerializationError, kSerialization},
        {"ReadError", kSerialization},
        // Answers that mean "try again".
        {"RequestTimeout", kTransient},
        {"ResponseTimeout", kTransient},
        {"RequestTimeoutException", kTransient},
        {"ExpiredToken", kExpiredCredential},
        {"ExpiredTokenException", kExpiredCredential},
        {"RequestExpired", kExpiredCredential},
        {"ProvisionedThroughputExceededException", kThrottling},
        {"ThrottledException", kThrottling},
        {"Throttling", kThrottling},
        {"ThrottlingException", kThrottling},
        {"RequestLimitExceeded", kThrottling},
        {"RequestThrottled", kThrottling},
        {"RequestThrottledException", kThrottling},
        {"TooManyRequestsException", kThrottling},
        {"PriorRequestNotComplete", kThrottling},
        {"TransactionInProgressException", kThrottling},
        {"EC2ThrottledException", kThrottling},
        // Step Functions' modelled errors.
        {"ActivityDoesNotExist", kModelled},
        {"ActivityLimitExceeded", kModelled},
        {"ActivityWorkerLimitExceeded", kModelled},
        {"ExecutionAlreadyExists", kModelled},
        {"ExecutionDoesNotExist", kModelled},
        {"ExecutionLimitExceeded", kModelled},
        {"InvalidArn", kModelled},
        {"InvalidDefinition", kModelled},
        {"InvalidExecutionInput", kModelled},
        {"InvalidLoggingConfiguration", kModelled},
        {"InvalidName", kModelled},
        {"InvalidOutput", kModelled},
        {"InvalidToken", kModelled},
        {"MissingRequiredParameter", kModelled},
        {"ResourceNotFound", kModelled},
        {"StateMachineAlreadyExists", kModelled},
        {"StateMachineDeleting", kModelled},
        {"StateMachineDoesNotExist", kModelled},
        {"StateMachineLimitExceeded", kModelled},
        {"StateMachineTypeNotSupported", kModelled},
        {"TaskDoesNotExist", kModelled},
        {"TaskTimedOut", kModelled},
        {"TooManyTags", kModelled},
    };
    // `in` relies on this byte-wise sort for lower_bound, and `of` returns codes in this order
    // rather than as written above. For example, "EC2ThrottledException" comes before
    // "ExpiredToken" because 'C' sorts below 'x'.
    std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
    return e;
  }();
  return entries;
}

}  // namespace

// lower_bound lands on the first entry not below `code`, and the equality test then rejects near
// misses such as "Throttl". For example, "Throttling" is found with bit kThrottling, so asking for
// kTransient gives 0 and the result is false.
bool in(std::string_view code, Set set) {
  const auto& t = table();
  auto it = std::lower_bound(t.begin(), t.end(), code,
                             [](const Entry& e, std::string_view c) { return e.code < c; });
  return it != t.end() && it->code == code && (it->sets & set) != 0;
}

// A linear scan that keeps every entry sharing at least one bit with `set`; if no entry does, the
// result is an empty vector.
std::vector<std::string_view> of(Set set) {
  std::vector<std::string_view> out;
  for (const auto& e : table()) {
    if ((e.sets & set) != 0) out.push_back(e.code);
  }
  return out;
}

}  // namespace aws::codes

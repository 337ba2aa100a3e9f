// The fixed texts of this module that reach the invoker or the log reader:
// messages and the names of error kinds. Each is exact and stays byte for
// byte; the tests compare them whole.
#pragma once

#include <string_view>

namespace core::texts {

// A context ended by cancellation, and its kind.
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kCanceledKind = "Canceled";

// A context ended at its deadline, and its kind.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kDeadlineExceededKind = "DeadlineExceeded";

// The kind of a plain failure: a text and nothing more.
inline constexpr std::string_view kPlainFailureKind = "Error";

}  // namespace core::texts

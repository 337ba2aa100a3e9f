// The fixed texts of the run-time service that reach the invoker or the log
// reader: the fatal lines of start-serving, the listening failures, and the
// kind names and messages of caught faults. Each is exact and stays byte for
// byte; the tests compare whole texts.
#pragma once

#include <string_view>

namespace fnsvc::texts {

// Fatal lines of start-serving.
inline constexpr std::string_view kRegisterFailed = "failed to register handler function";
inline constexpr std::string_view kAcceptReturned = "accept should not have returned";

// A listening failure: its kind, and the parts of its text. The text is
// kListen and the local address (or kListenLookup and what was looked up,
// or kListenAddress and the address), ": " and the reason.
inline constexpr std::string_view kListenFailureKind = "OpError";
inline constexpr std::string_view kListen = "listen tcp ";
inline constexpr std::string_view kListenLookup = "listen tcp: lookup ";
inline constexpr std::string_view kListenAddress = "listen tcp: address ";
inline constexpr std::string_view kInvalidPort = "invalid port";
inline constexpr std::string_view kUnknownPort = "unknown port";
inline constexpr std::string_view kNoSuchHost = "no such host";

// Caught faults: the kind of a fault that is a text; the message of a fault
// of no known kind, before its kind's name; a fault of memory running out.
inline constexpr std::string_view kTextFaultKind = "string";
inline constexpr std::string_view kUnknownFault = "fault of type ";
inline constexpr std::string_view kOutOfMemoryKind = "bad_alloc";

}  // namespace fnsvc::texts

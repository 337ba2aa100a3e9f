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

// The call server: registering services, the error texts of replies to
// calls it cannot run, the log lines of accepting and of replies it cannot
// encode, and the kind of a failed system call. Each prefix is followed by
// the name or text that completes it.
inline constexpr std::string_view kServiceDefined = "rpc: service already defined: ";
inline constexpr std::string_view kServicePrefix = "rpc: service ";
inline constexpr std::string_view kServiceWithoutOperations = " has no operations";
inline constexpr std::string_view kIllFormedName = "rpc: service/method request ill-formed: ";
inline constexpr std::string_view kNoSuchService = "rpc: can't find service ";
inline constexpr std::string_view kNoSuchMethod = "rpc: can't find method ";
inline constexpr std::string_view kConnectionOutOfMemory =
    "rpc: cannot obtain memory for the connection";
inline constexpr std::string_view kCannotEncodeBody = "rpc: cannot encode reply body: ";
inline constexpr std::string_view kCannotEncodeHeader = "rpc: cannot encode reply header: ";
inline constexpr std::string_view kAcceptLog = "rpc.Serve: accept:";
inline constexpr std::string_view kAcceptCall = ": accept4: ";
inline constexpr std::string_view kAcceptRetrying = "; retrying in 100ms";
inline constexpr std::string_view kSyscallErrorKind = "SyscallError";

}  // namespace fnsvc::texts

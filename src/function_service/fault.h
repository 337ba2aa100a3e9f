// Turning a caught fault (a C++ exception) into an error record, and naming
// the frames of a thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/runtime_records.h"

namespace fnsvc {

// The most frames a caught fault's error record carries.
inline constexpr std::size_t kFrameLimit = 32;

// A routine on the stack as the build names it.
struct RawFrame {
  std::string function;  // qualified, without parameter lists
  std::string file;      // full source path; empty when unknown
  int line = 0;
};

// The calling thread's stack, innermost first, skipping `skip` frames above
// the caller of this function; at most `limit` frames. Routines that the
// program inlined are frames of their own. Frames that the build cannot name
// are left out.
std::vector<RawFrame> capture_stack(int skip, std::size_t limit);

// The error record of the exception being handled; call it only inside a
// catch block. Its frames begin with the routine that caught the fault.
std::shared_ptr<InvokeResponse_Error> fault_error_record();

// The unqualified name of a type ("std::out_of_range" gives "out_of_range";
// a pointer type gives the name of what it points to, one level deep; a type
// without a name gives the empty text).
std::string unqualified_type_name(std::string demangled);

// A demangled routine name without its return type and parameter lists:
// "void ns::f<int>(int)::{lambda()#1}::operator()() const" gives
// "ns::f<int>::{lambda()#1}::operator()".
std::string routine_name(std::string_view demangled);

// One frame of a caught fault, named by the frame rules.
struct FrameName {
  std::string path;
  std::int32_t line = 0;
  std::string label;
};
// `full_name` is the unit path, a point, and the routine's name in the unit.
FrameName name_frame(std::string_view full_name, std::string_view file, std::int32_t line);

}  // namespace fnsvc

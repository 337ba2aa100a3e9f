// Turning a caught fault (a C++ exception) into an error record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "function_service/runtime_records.h"

namespace fnsvc {

// A routine on the stack as the build names it.
struct RawFrame {
  std::string function;  // demangled, without its parameter list
  std::string file;      // full source path; empty when unknown
  int line = 0;
};

// The calling thread's stack, innermost first, skipping `skip` frames above
// the caller of this function; at most `limit` frames.
std::vector<RawFrame> capture_stack(int skip, std::size_t limit);

// The error record of the exception being handled; call it only inside a
// catch block. Its frames begin with the routine that caught the fault.
std::shared_ptr<InvokeResponse_Error> fault_error_record();

// The unqualified name of a type ("std::out_of_range" gives "out_of_range";
// a pointer type gives the name of what it points to).
std::string unqualified_type_name(std::string demangled);

}  // namespace fnsvc

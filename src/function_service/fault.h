// Turning a caught fault (a C++ exception) into an error record, and naming
// the frames of a thread's stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// Code addresses of a thread's stack, innermost first; each return address
// is taken back into its call. Kept in place: taking them allocates nothing.
struct StackAddresses {
  static constexpr std::size_t kMax = 160;
  std::array<std::uintptr_t, kMax> pc{};
  std::size_t size = 0;
  std::span<const std::uintptr_t> view() const { return {pc.data(), size}; }
};

// Names code addresses of this process. The seam through which tests stand
// in for the debug information or make it run out of memory.
class FrameNamer {
 public:
  virtual ~FrameNamer() = default;
  // Appends the routines running at each address in turn, innermost
  // (inlined) first, until `out` holds `limit` frames; an address that
  // cannot be named adds nothing. Returns how many addresses it went
  // through: fewer than all when memory ran out or the namer is gone, and
  // then the frames of the address it stopped at are not in `out`. Never
  // throws.
  virtual std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                           std::size_t limit) = 0;
};

// Names from the debug information of the program and its libraries, read
// in this process. Reading it needs tens of megabytes and the library that
// reads it does not survive every failed allocation: for a process that may
// run short of memory, use start_naming_process().
std::unique_ptr<FrameNamer> debug_info_namer();

// Names from the symbol tables that the dynamic loader holds, and otherwise
// as the module's file name and the offset in it ("sfn_starter+0x4f2a0").
// Needs no memory beyond the names.
std::unique_ptr<FrameNamer> symbol_table_namer();

// Starts a process of its own that names this process's addresses from the
// debug information, so that memory running short here never reaches the
// naming. Start it while this process is small (it is forked from it),
// after the libraries are loaded (it names the program and libraries as they
// were mapped then), and from a thread that lives as long as it is used: the
// naming process ends when that thread or this namer does. Gives nullptr
// when it cannot start.
std::shared_ptr<FrameNamer> start_naming_process();

// The calling thread's stack, innermost first, skipping `skip` frames above
// the caller of this function; at most `limit` frames, named by the debug
// information in this process. Routines that the program inlined are frames
// of their own. Frames that the build cannot name are left out.
std::vector<RawFrame> capture_stack(int skip, std::size_t limit);

// The error record of the exception being handled; call it only inside a
// catch block. Its frames begin with the routine that caught the fault and
// are named by `namer`; where that stops short, from the symbol tables.
// Never throws: short of memory, it gives what it could name, and when not
// even the record can be had, a shared record of the memory running out.
std::shared_ptr<InvokeResponse_Error> fault_error_record(FrameNamer& namer) noexcept;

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

// The namers that name frames in this process, shared by the fault's record,
// the naming process and the module's factories.
#pragma once

#include <elfutils/libdwfl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "function_service/fault.h"

namespace fnsvc {

// A mangled name demangled; the name itself when it is not one.
std::string demangle(const char* name);

struct DwflEnd {
  void operator()(Dwfl* d) const;
};

// Names the code addresses of a process (this one, or the one this naming
// process was forked from) from the debug information of the program and
// its libraries. Not shared between threads; the debug information is read
// when first asked for, and only for the addresses asked.
class DebugInfoNamer final : public FrameNamer {
 public:
  explicit DebugInfoNamer(pid_t pid) : pid_(pid) {}

  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override;

 private:
  void open();
  bool name_one(Dwarf_Addr pc, std::vector<RawFrame>& out, std::size_t limit);

  pid_t pid_;
  bool opened_ = false;
  std::unique_ptr<Dwfl, DwflEnd> dwfl_;
};

// Names from what the dynamic loader holds: the exported symbols, else the
// module's file name and the offset of the address in it.
class SymbolTableNamer final : public FrameNamer {
 public:
  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override;
};

}  // namespace fnsvc

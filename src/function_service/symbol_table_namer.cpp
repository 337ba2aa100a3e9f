// Naming code addresses from what the dynamic loader holds, without memory
// beyond the names.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "function_service/fault.h"
#include "function_service/frame_namers.h"

namespace fnsvc {

// Returns how many addresses it got through, named or not: an address that dladdr cannot place is
// skipped without a frame, and the loop also stops once out holds limit frames. If building a
// frame throws, the return is the index of that address, which then has no frame.
std::size_t SymbolTableNamer::name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                                   std::size_t limit) noexcept {
  std::size_t i = 0;
  for (; i < pcs.size() && out.size() < limit; ++i) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pcs[i]), &info) == 0) continue;
    try {
      if (info.dli_sname != nullptr) {
        out.push_back(RawFrame{routine_name(demangle(info.dli_sname)), {}, 0});
        continue;
      }
      // The main program's file name is empty here.
      std::string_view module = info.dli_fname != nullptr && info.dli_fname[0] != '\0'
                                    ? info.dli_fname
                                    : program_invocation_name;
      if (std::size_t slash = module.rfind('/'); slash != std::string_view::npos)
        module.remove_prefix(slash + 1);
      // Without a symbol, the frame is the module's base name plus the offset from its load
      // address; for example, pc 0x401234 in a module loaded at 0x400000 gives prog+0x1234.
      char offset[32];
      std::snprintf(
          offset, sizeof offset, "+0x%zx",
          static_cast<std::size_t>(pcs[i] - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
      out.push_back(RawFrame{std::string(module) + offset, {}, 0});
    } catch (...) {
      return i;
    }
  }
  return i;
}

std::unique_ptr<FrameNamer> symbol_table_namer() {
  return std::make_unique<SymbolTableNamer>();
}

}  // namespace fnsvc

// Naming code addresses from the debug information of the program and its
// libraries, through elfutils' libdw.
#include <dwarf.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "function_service/fault.h"
#include "function_service/frame_namers.h"

namespace fnsvc {

namespace {

// The attributes by which a copy points at its routine: an inlined copy's
// abstract origin (0x31), and an out-of-line definition's link to the
// declaration inside its class (0x47).
constexpr unsigned int kOriginLinks[] = {DW_AT_abstract_origin, 0x47};

// The routine's declaration, through the references of inlined and
// out-of-line copies.
Dwarf_Die declaration(Dwarf_Die die) {
  for (int hops = 0; hops < 16; ++hops) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    bool linked = false;
    for (unsigned int link : kOriginLinks) {
      if (dwarf_attr(&die, link, &attr) != nullptr) {
        linked = true;
        break;
      }
    }
    if (!linked) break;
    if (dwarf_formref_die(&attr, &next) == nullptr) break;
    die = next;
  }
  return die;
}

// A closure's type has no name of its own; its members are named after it.
bool is_closure(Dwarf_Die type) {
  Dwarf_Die member;
  if (dwarf_child(&type, &member) != 0) return false;
  do {
    const char* n = dwarf_diename(&member);
    if (n != nullptr && (std::strncmp(n, "~<lambda", 8) == 0 || std::strncmp(n, "<lambda", 7) == 0))
      return true;
  } while (dwarf_siblingof(&member, &member) == 0);
  return false;
}

// The deepest routine, inlined routine or block of the unit that holds `pc`.
// The library's own search passes over routines of local classes (defined
// inside other routines), so this one walks every entry.
bool find_innermost(Dwarf_Die* parent, Dwarf_Addr pc, Dwarf_Die* out, int nesting = 0) {
  Dwarf_Die child;
  if (nesting > 64 || dwarf_child(parent, &child) != 0) return false;
  do {
    int tag = dwarf_tag(&child);
    bool code =
        tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block;
    if (code && dwarf_haspc(&child, pc) == 1) {
      *out = child;
      find_innermost(&child, pc, out, nesting + 1);
      return true;
    }
    if (dwarf_haschildren(&child) == 1 && find_innermost(&child, pc, out, nesting + 1)) return true;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// The routine's name qualified by the namespaces, classes and routines that
// hold its declaration. Built from the debug information rather than from
// the mangled name, so that inlined copies and out-of-line ones read alike.
std::string qualified_name(Dwarf_Die routine, int nesting = 0) {
  Dwarf_Die decl = declaration(routine);
  const char* own = dwarf_diename(&decl);
  if (own == nullptr) return {};
  std::string name = own;
  Dwarf_Die* scopes = nullptr;
  int count = dwarf_getscopes_die(&decl, &scopes);
  for (int i = 1; i < count; ++i) {
    Dwarf_Die* scope = &scopes[i];
    const char* scope_name = dwarf_diename(scope);
    switch (dwarf_tag(scope)) {
      case DW_TAG_namespace:
        name = std::string(scope_name ? scope_name : "(anonymous namespace)") + "::" + name;
        break;
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        name = std::string(scope_name           ? scope_name
                           : is_closure(*scope) ? "<lambda>"
                                                : "{unnamed type}") +
               "::" + name;
        break;
      case DW_TAG_subprogram:  // a local class or a lambda: the routine is qualified already
        if (nesting < 8) name = qualified_name(*scope, nesting + 1) + "::" + name;
        i = count;
        break;
      default:  // lexical blocks and the unit itself
        break;
    }
  }
  std::free(scopes);
  return name;
}

// Set while this thread names frames through libdw. The library's only use
// of error() is to end the process when an allocation fails; inside a naming
// that becomes std::bad_alloc, and the naming stops instead.
thread_local bool naming_through_library = false;

struct LibraryNaming {
  LibraryNaming() { naming_through_library = true; }
  ~LibraryNaming() { naming_through_library = false; }
  LibraryNaming(const LibraryNaming&) = delete;
  LibraryNaming& operator=(const LibraryNaming&) = delete;
};

}  // namespace

void DwflEnd::operator()(Dwfl* d) const {
  dwfl_end(d);
}

std::size_t DebugInfoNamer::name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                                 std::size_t limit) noexcept {
  LibraryNaming naming;
  std::size_t i = 0;
  try {
    if (!opened_) open();
    if (!dwfl_) return 0;
    for (; i < pcs.size() && out.size() < limit; ++i) {
      const std::size_t before = out.size();
      try {
        // Every code address lies in a module of a readable file; where
        // it seems not to, reading ran out of memory.
        if (!name_one(static_cast<Dwarf_Addr>(pcs[i]), out, limit)) throw std::bad_alloc();
      } catch (...) {
        out.resize(before);
        throw;
      }
    }
  } catch (...) {
    // Out of memory, here or in the library: what the library holds now
    // is not to be trusted further.
    dwfl_.reset();
    return i;
  }
  return i;
}

void DebugInfoNamer::open() {
  opened_ = true;
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = nullptr,
  };
  dwfl_.reset(dwfl_begin(&callbacks));
  if (!dwfl_) return;
  if (dwfl_linux_proc_report(dwfl_.get(), pid_) != 0 ||
      dwfl_report_end(dwfl_.get(), nullptr, nullptr) != 0)
    dwfl_.reset();
}

// Appends the routines running at `pc`, innermost (inlined) first; false
// when no module holds it or its module's file could not be read.
bool DebugInfoNamer::name_one(Dwarf_Addr pc, std::vector<RawFrame>& out, std::size_t limit) {
  Dwfl_Module* mod = dwfl_addrmodule(dwfl_.get(), pc);
  if (mod == nullptr) return false;
  std::string file;
  int line = 0;
  if (Dwfl_Line* l = dwfl_module_getsrc(mod, pc)) {
    const char* f = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    file = f != nullptr ? f : "";
  }
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
  Dwarf_Die innermost;
  Dwarf_Die* found = nullptr;
  int nfound = cu != nullptr ? dwarf_getscopes(cu, pc - bias, &found) : 0;
  if (nfound > 0) innermost = found[0];
  std::free(found);
  if (nfound <= 0 && (cu == nullptr || !find_innermost(cu, pc - bias, &innermost))) {
    // No debug information here: the symbol table's name.
    if (const char* sym = dwfl_module_addrname(mod, pc)) {
      out.push_back(RawFrame{routine_name(demangle(sym)), file, line});
      return true;
    }
    // A module whose file cannot even be read was cut short by memory.
    Dwarf_Addr file_bias = 0;
    return dwfl_module_getelf(mod, &file_bias) != nullptr;
  }
  // The scopes that physically hold the innermost one: inlined routines,
  // then the routine they were inlined into.
  Dwarf_Die* scopes = nullptr;
  int count = dwarf_getscopes_die(&innermost, &scopes);
  std::unique_ptr<Dwarf_Die, decltype(&std::free)> owned(scopes, &std::free);
  Dwarf_Files* files = nullptr;
  std::size_t nfiles = 0;
  if (dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
  for (int i = 0; i < count && out.size() < limit; ++i) {
    Dwarf_Die* scope = &scopes[i];
    int tag = dwarf_tag(scope);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    std::string routine = qualified_name(*scope);
    if (routine.empty()) {
      if (const char* sym = dwfl_module_addrname(mod, pc)) routine = routine_name(demangle(sym));
    }
    if (!routine.empty()) out.push_back(RawFrame{std::move(routine), file, line});
    if (tag == DW_TAG_subprogram) break;
    // The routine that holds this inlined one stands where it was called.
    Dwarf_Attribute attr;
    Dwarf_Word v = 0;
    if (files != nullptr && dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attr), &v) == 0) {
      const char* f = dwarf_filesrc(files, v, nullptr, nullptr);
      file = f != nullptr ? f : "";
    }
    if (dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attr), &v) == 0)
      line = static_cast<int>(v);
  }
  return true;
}

std::unique_ptr<FrameNamer> debug_info_namer() {
  return std::make_unique<DebugInfoNamer>(::getpid());
}

}  // namespace fnsvc

extern "C" {
// glibc's error(), as the static libraries linked with this one reach it
// (the link wraps it; see the module's build file).
void __real_error(int status, int errnum, const char* format, ...);
void __wrap_error(int status, int errnum, const char* format, ...);

void __wrap_error(int status, int errnum, const char* format, ...) {
  if (status != 0 && fnsvc::naming_through_library) throw std::bad_alloc();
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  __real_error(status, errnum, "%s", text);
}
}

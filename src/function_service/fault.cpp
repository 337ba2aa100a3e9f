#include "function_service/fault.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

namespace fnsvc {

namespace {

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "operator" standing as a word at `i`.
bool operator_at(std::string_view s, std::size_t i) {
  constexpr std::string_view kOperator = "operator";
  return s.compare(i, kOperator.size(), kOperator) == 0 && (i == 0 || !is_word_char(s[i - 1])) &&
         (i + kOperator.size() == s.size() || !is_word_char(s[i + kOperator.size()]));
}

// The end of the bracketed group that opens at `i`.
std::size_t group_end(std::string_view s, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && --depth == 0) return j + 1;
  }
  return s.size();
}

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

struct DwflEnd {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

// Names the code addresses of this process from the debug information of
// the program and its libraries. One per capture: nothing shared between
// threads, and the debug information is read only for the addresses asked.
class Namer {
 public:
  Namer() {
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = nullptr,
    };
    dwfl_.reset(dwfl_begin(&callbacks));
    if (!dwfl_) return;
    if (dwfl_linux_proc_report(dwfl_.get(), ::getpid()) != 0 ||
        dwfl_report_end(dwfl_.get(), nullptr, nullptr) != 0)
      dwfl_.reset();
  }

  // Appends the routines running at `pc`, innermost (inlined) first.
  void name(Dwarf_Addr pc, std::vector<RawFrame>& out, std::size_t limit) {
    if (!dwfl_) return;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_.get(), pc);
    if (mod == nullptr) return;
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
      if (const char* sym = dwfl_module_addrname(mod, pc))
        out.push_back(RawFrame{routine_name(demangle(sym)), file, line});
      return;
    }
    // The scopes that physically hold the innermost one: inlined routines,
    // then the routine they were inlined into.
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes_die(&innermost, &scopes);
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
    std::free(scopes);
  }

 private:
  std::unique_ptr<Dwfl, DwflEnd> dwfl_;
};

struct Unwound {
  std::vector<Dwarf_Addr> pcs;
  std::size_t max;
};

_Unwind_Reason_Code on_unwind(_Unwind_Context* ctx, void* data) {
  auto* u = static_cast<Unwound*>(data);
  int before_insn = 0;
  auto ip = static_cast<Dwarf_Addr>(_Unwind_GetIPInfo(ctx, &before_insn));
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address belongs to the instruction after the call: name the call.
  if (before_insn == 0) --ip;
  u->pcs.push_back(ip);
  return u->pcs.size() >= u->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The unit of one of this system's routines: its source file's directory.
std::string unit_of(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::size_t prev = file.rfind('/', slash - 1);
  return file.substr(prev == std::string::npos ? 0 : prev + 1,
                     slash - (prev == std::string::npos ? 0 : prev + 1));
}

}  // namespace

std::string routine_name(std::string_view s) {
  // Parameter lists out, with the qualifiers of member routines after them.
  std::string name;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (operator_at(s, i)) {
      name += "operator";
      i += 8;
      if (s.compare(i, 2, "()") == 0) {
        name += "()";
        i += 2;
      }
      while (i < s.size() && std::strchr("+-*/%^&|~!=<>,[]", s[i]) != nullptr) name += s[i++];
      continue;
    }
    if (c == '<' || c == '{' || c == '[') {  // template arguments, closures, tags: kept whole
      std::size_t end = group_end(s, i);
      name.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') {
      constexpr std::string_view kAnonymous = "(anonymous namespace)";
      if (s.compare(i, kAnonymous.size(), kAnonymous) == 0) {
        name += kAnonymous;
        i += kAnonymous.size();
        continue;
      }
      i = group_end(s, i);
      for (bool more = true; more;) {
        more = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
          if (s.compare(i, q.size(), q) == 0) {
            i += q.size();
            more = true;
          }
        }
      }
      continue;
    }
    name += c;
    ++i;
  }
  // The return type of a template's instance: up to the last blank outside
  // brackets, unless that blank belongs to an operator's name.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t j = 0; j < name.size(); ++j) {
    char c = name[j];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) --depth;
    if (depth == 0 && operator_at(name, j)) break;
    if (depth == 0 && c == ' ') start = j + 1;
  }
  return name.substr(start);
}

std::string unqualified_type_name(std::string name) {
  auto drop_const = [&name] {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    constexpr std::string_view kConst = " const";
    if (name.ends_with(kConst)) name.resize(name.size() - kConst.size());
  };
  drop_const();
  // One reference level: a pointer or reference names what it refers to.
  if (!name.empty() && (name.back() == '*' || name.back() == '&')) {
    name.pop_back();
    if (!name.empty() && name.back() == '&') name.pop_back();
    drop_const();
  }
  // What is left must be a named type: not another pointer, a function or an array.
  if (name.empty() || name.back() == '*' || name.back() == '&' || name.back() == ')' ||
      name.back() == ']')
    return {};
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '{') ++depth;
    if ((c == '>' || c == ')' || c == '}') && depth > 0) --depth;
    if (depth == 0 && c == ':' && name[i + 1] == ':') start = i + 2;
  }
  if (name[start] == '{') return {};  // a closure or another unnamed type
  return name.substr(start);
}

FrameName name_frame(std::string_view full_name, std::string_view file, std::int32_t line) {
  std::size_t n = 2;
  for (char c : full_name)
    if (c == '/') ++n;
  FrameName out;
  // The path's last n elements: everything after its n-th "/" from the end.
  std::size_t cut = std::string_view::npos;
  std::size_t seen = 0;
  for (std::size_t i = file.size(); i-- > 0;) {
    if (file[i] == '/' && ++seen == n) {
      cut = i;
      break;
    }
  }
  out.path = std::string(cut == std::string_view::npos ? file : file.substr(cut + 1));
  out.line = line;
  std::string_view label = full_name;
  if (std::size_t slash = label.rfind('/'); slash != std::string_view::npos)
    label.remove_prefix(slash + 1);
  if (std::size_t dot = label.find('.'); dot != std::string_view::npos)
    label.remove_prefix(dot + 1);
  out.label = std::string(label);
  return out;
}

[[gnu::noinline]] std::vector<RawFrame> capture_stack(int skip, std::size_t limit) {
  std::vector<RawFrame> frames;
  if (limit == 0) return frames;
  // This routine's own frame comes first; then `skip` more.
  const std::size_t first = static_cast<std::size_t>(skip) + 1;
  Unwound unwound{{}, first + 2 * limit};
  _Unwind_Backtrace(on_unwind, &unwound);
  Namer namer;
  for (std::size_t i = first; i < unwound.pcs.size() && frames.size() < limit; ++i)
    namer.name(unwound.pcs[i], frames, limit);
  return frames;
}

[[gnu::noinline]] std::shared_ptr<InvokeResponse_Error> fault_error_record() {
  auto record = std::make_shared<InvokeResponse_Error>();
  record->ShouldExit = true;
  const std::type_info* type = abi::__cxa_current_exception_type();
  record->Type = type ? unqualified_type_name(demangle(type->name())) : std::string();
  try {
    throw;
  } catch (const std::exception& e) {
    record->Type = unqualified_type_name(demangle(typeid(e).name()));
    record->Message = e.what();
  } catch (const std::string& s) {
    record->Type = "string";
    record->Message = s;
  } catch (const char* s) {
    record->Type = "string";
    record->Message = s ? s : "";
  } catch (int v) {
    record->Message = std::to_string(v);
  } catch (long v) {
    record->Message = std::to_string(v);
  } catch (...) {
    record->Message = "fault of type " + record->Type;
  }
  // Skip this routine; the stack then begins with the one that caught the fault.
  for (RawFrame& f : capture_stack(1, kFrameLimit)) {
    std::string unit = unit_of(f.file);
    std::string full = unit.empty() ? f.function : unit + "." + f.function;
    FrameName n = name_frame(full, f.file, f.line);
    auto frame = std::make_shared<InvokeResponse_Error_StackFrame>();
    frame->Path = std::move(n.path);
    frame->Line = n.line;
    frame->Label = std::move(n.label);
    record->StackTrace.push_back(std::move(frame));
  }
  return record;
}

}  // namespace fnsvc

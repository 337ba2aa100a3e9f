#include "function_service/fault.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "function_service/fixed_texts.h"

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

// Names the code addresses of a process (this one, or the one this naming
// process was forked from) from the debug information of the program and
// its libraries. Not shared between threads; the debug information is read
// when first asked for, and only for the addresses asked.
class DebugInfoNamer final : public FrameNamer {
 public:
  explicit DebugInfoNamer(pid_t pid) : pid_(pid) {}

  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override {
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

 private:
  void open() {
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
  bool name_one(Dwarf_Addr pc, std::vector<RawFrame>& out, std::size_t limit) {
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

  pid_t pid_;
  bool opened_ = false;
  std::unique_ptr<Dwfl, DwflEnd> dwfl_;
};

// Names from what the dynamic loader holds: the exported symbols, else the
// module's file name and the offset of the address in it.
class SymbolTableNamer final : public FrameNamer {
 public:
  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override {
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
};

// Requests to the naming process and its answers, over a stream socket.
// Request: the address count and the frame limit (two u32), the addresses
// (u64 each). Answer: its length (u32), then how many addresses were gone
// through (u32), then each frame: the index of its address, its line, the
// lengths of its routine name and of its file (four u32) and those bytes.
struct RequestHead {
  std::uint32_t count;
  std::uint32_t limit;
};
struct FrameHead {
  std::uint32_t index;
  std::int32_t line;
  std::uint32_t function_size;
  std::uint32_t file_size;
};

// A hung naming process holds up one fault's answer at most this long.
constexpr int kAnswerWaitMs = 30'000;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; with a wait limit, gives up when none come for that long.
bool read_all(int fd, void* data, std::size_t size, int wait_ms = -1) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    if (wait_ms >= 0) {
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The naming process's loop: answers requests until the socket closes.
[[noreturn]] void serve_naming(int fd) {
  for (;;) {
    RequestHead head{};
    if (!read_all(fd, &head, sizeof head) || head.count > StackAddresses::kMax) ::_exit(0);
    StackAddresses stack;
    stack.size = head.count;
    std::array<std::uint64_t, StackAddresses::kMax> wire{};
    if (!read_all(fd, wire.data(), head.count * sizeof(std::uint64_t))) ::_exit(0);
    for (std::size_t i = 0; i < head.count; ++i) stack.pc[i] = static_cast<std::uintptr_t>(wire[i]);

    std::string answer;
    std::uint32_t through = 0;
    try {
      // This process's own mappings are the parent's as they were when it was
      // forked (program and libraries at the same addresses), and reading its
      // own memory needs no permission over the parent's. A fresh reading for
      // each request: the memory goes back after.
      DebugInfoNamer namer(::getpid());
      std::vector<RawFrame> frames;
      answer.resize(2 * sizeof(std::uint32_t));
      for (; through < head.count && frames.size() < head.limit; ++through) {
        const std::size_t before = frames.size();
        if (namer.name(stack.view().subspan(through, 1), frames, head.limit) == 0) break;
        for (std::size_t f = before; f < frames.size(); ++f) {
          const RawFrame& raw = frames[f];
          append(answer,
                 FrameHead{through, raw.line, static_cast<std::uint32_t>(raw.function.size()),
                           static_cast<std::uint32_t>(raw.file.size())});
          answer += raw.function;
          answer += raw.file;
        }
      }
    } catch (...) {
      answer.clear();  // an empty answer: nothing gone through
      through = 0;
    }
    if (answer.size() < 2 * sizeof(std::uint32_t)) answer.assign(2 * sizeof(std::uint32_t), '\0');
    const auto length = static_cast<std::uint32_t>(answer.size() - sizeof(std::uint32_t));
    std::memcpy(answer.data(), &length, sizeof length);
    std::memcpy(answer.data() + sizeof length, &through, sizeof through);
    if (!write_all(fd, answer.data(), answer.size())) ::_exit(0);
  }
}

// The parent's side of the naming process. One request at a time; when the
// process is gone or hangs, it names nothing more and the symbol tables take
// over.
class ProcessNamer final : public FrameNamer {
 public:
  ProcessNamer(pid_t child, int fd) : child_(child), fd_(fd) {}
  ~ProcessNamer() override { stop(); }
  ProcessNamer(const ProcessNamer&) = delete;
  ProcessNamer& operator=(const ProcessNamer&) = delete;

  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || pcs.empty() || out.size() >= limit) return 0;
    pcs = pcs.first(std::min(pcs.size(), StackAddresses::kMax));
    std::array<std::uint64_t, StackAddresses::kMax> wire{};
    for (std::size_t i = 0; i < pcs.size(); ++i) wire[i] = pcs[i];
    const RequestHead head{static_cast<std::uint32_t>(pcs.size()),
                           static_cast<std::uint32_t>(limit - out.size())};
    std::uint32_t length = 0;
    if (!write_all(fd_, &head, sizeof head) ||
        !write_all(fd_, wire.data(), pcs.size() * sizeof(std::uint64_t)) ||
        !read_all(fd_, &length, sizeof length, kAnswerWaitMs)) {
      stop();
      return 0;
    }
    std::string answer;
    try {
      answer.resize(length);
    } catch (...) {
      // No room for the answer here: read it past and name nothing.
      char sink[4096];
      for (std::uint32_t left = length; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, sizeof sink);
        if (!read_all(fd_, sink, n, kAnswerWaitMs)) {
          stop();
          return 0;
        }
        left -= n;
      }
      return 0;
    }
    if (!read_all(fd_, answer.data(), length, kAnswerWaitMs) || length < sizeof(std::uint32_t)) {
      stop();
      return 0;
    }
    return take_frames(answer, pcs.size(), out, limit);
  }

 private:
  static std::size_t take_frames(const std::string& answer, std::size_t count,
                                 std::vector<RawFrame>& out, std::size_t limit) {
    std::uint32_t through = 0;
    std::memcpy(&through, answer.data(), sizeof through);
    std::size_t at = sizeof through;
    const std::size_t first = out.size();
    std::size_t index_start = first;  // where the frames of the current address begin
    std::uint32_t index = 0;
    try {
      while (at + sizeof(FrameHead) <= answer.size() && out.size() < limit) {
        FrameHead fh{};
        std::memcpy(&fh, answer.data() + at, sizeof fh);
        at += sizeof fh;
        if (fh.index >= count || fh.index < index ||
            answer.size() - at < std::size_t{fh.function_size} + fh.file_size)
          break;
        if (fh.index != index) {
          index = fh.index;
          index_start = out.size();
        }
        RawFrame f;
        f.function.assign(answer, at, fh.function_size);
        f.file.assign(answer, at + fh.function_size, fh.file_size);
        f.line = fh.line;
        at += std::size_t{fh.function_size} + fh.file_size;
        out.push_back(std::move(f));
      }
    } catch (...) {
      out.resize(index_start);  // the address whose frames could not all be kept is named again
      return index;
    }
    return std::min<std::size_t>(through, count);
  }

  void stop() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  std::mutex mu_;
  pid_t child_;
  int fd_;
};

struct Unwound {
  StackAddresses* out;
  std::size_t skip;
};

_Unwind_Reason_Code on_unwind(_Unwind_Context* ctx, void* data) {
  auto* u = static_cast<Unwound*>(data);
  int before_insn = 0;
  auto ip = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(ctx, &before_insn));
  if (ip == 0) return _URC_END_OF_STACK;
  if (u->skip > 0) {
    --u->skip;
    return _URC_NO_REASON;
  }
  // A return address belongs to the instruction after the call: name the call.
  if (before_insn == 0) --ip;
  u->out->pc[u->out->size++] = ip;
  return u->out->size >= StackAddresses::kMax ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The calling thread's stack without this routine and `skip` more frames.
[[gnu::noinline]] void unwind(StackAddresses& out, std::size_t skip) {
  Unwound u{&out, skip + 1};
  out.size = 0;
  _Unwind_Backtrace(on_unwind, &u);
}

// Names the addresses with `namer`, and where it stops short, from the symbol tables.
void name_stack(const StackAddresses& stack, FrameNamer& namer, std::size_t limit,
                std::vector<RawFrame>& out) noexcept {
  std::span<const std::uintptr_t> pcs = stack.view();
  const std::size_t before = out.size();
  std::size_t through = namer.name(pcs, out, limit);
  // A stack holds at least the routine that took it, which the build names:
  // a namer that named nothing at all was cut short without saying so.
  if (out.size() == before) through = 0;
  if (through < pcs.size() && out.size() < limit) {
    SymbolTableNamer symbols;
    symbols.name(pcs.subspan(through), out, limit);
  }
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
    constexpr std::string_view kClone = " [clone ";
    if (s.compare(i, kClone.size(), kClone) == 0) {  // a compiler's copy: the routine's own name
      i = group_end(s, i + 1);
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

std::unique_ptr<FrameNamer> debug_info_namer() {
  return std::make_unique<DebugInfoNamer>(::getpid());
}

std::unique_ptr<FrameNamer> symbol_table_namer() {
  return std::make_unique<SymbolTableNamer>();
}

std::shared_ptr<FrameNamer> start_naming_process() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Ends with the thread that started it, and writes nothing anywhere.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::dup2(fds[1], 3) < 0)
      ::_exit(0);
    ::close_range(4, ~0U, 0);
    serve_naming(3);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return nullptr;
  }
  try {
    return std::make_shared<ProcessNamer>(child, fds[0]);
  } catch (...) {
    ProcessNamer stop_it(child, fds[0]);
    return nullptr;
  }
}

[[gnu::noinline]] std::vector<RawFrame> capture_stack(int skip, std::size_t limit) {
  StackAddresses stack;
  unwind(stack, static_cast<std::size_t>(skip) + 1);
  std::vector<RawFrame> frames;
  DebugInfoNamer namer(::getpid());
  name_stack(stack, namer, limit, frames);
  return frames;
}

namespace {

// The answer when not even a fault's own record can be had: the memory ran
// out. Made at start, only read afterwards.
const std::shared_ptr<InvokeResponse_Error> kOutOfMemoryRecord = [] {
  auto r = std::make_shared<InvokeResponse_Error>();
  r->Message = std::bad_alloc().what();
  r->Type = texts::kOutOfMemoryKind;
  r->ShouldExit = true;
  return r;
}();

// Type and message of the exception being handled.
void describe_current_exception(InvokeResponse_Error& record) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  record.Type = type ? unqualified_type_name(demangle(type->name())) : std::string();
  try {
    throw;
  } catch (const std::exception& e) {
    record.Type = unqualified_type_name(demangle(typeid(e).name()));
    record.Message = e.what();
  } catch (const std::string& s) {
    record.Type = texts::kTextFaultKind;
    record.Message = s;
  } catch (const char* s) {
    record.Type = texts::kTextFaultKind;
    record.Message = s ? s : "";
  } catch (int v) {
    record.Message = std::to_string(v);
  } catch (long v) {
    record.Message = std::to_string(v);
  } catch (...) {
    record.Message = std::string(texts::kUnknownFault) + record.Type;
  }
}

}  // namespace

[[gnu::noinline]] std::shared_ptr<InvokeResponse_Error> fault_error_record(
    FrameNamer& namer) noexcept {
  // The addresses first, while the stack still holds this routine's caller.
  StackAddresses stack;
  unwind(stack, 1);
  std::shared_ptr<InvokeResponse_Error> record;
  try {
    record = std::make_shared<InvokeResponse_Error>();
    record->ShouldExit = true;
    record->StackTrace.reserve(kFrameLimit);
  } catch (...) {
    return kOutOfMemoryRecord;
  }
  try {
    describe_current_exception(*record);
  } catch (...) {
    record->Type = kOutOfMemoryRecord->Type;
    record->Message = kOutOfMemoryRecord->Message;
  }
  std::vector<RawFrame> raw;
  try {
    raw.reserve(kFrameLimit);
  } catch (...) {
    return record;
  }
  name_stack(stack, namer, kFrameLimit, raw);
  for (RawFrame& f : raw) {
    try {
      std::string unit = unit_of(f.file);
      FrameName n = name_frame(unit.empty() ? f.function : unit + "." + f.function, f.file, f.line);
      // Without a unit the routine's own name is the whole label: a point in it
      // is no unit's.
      if (unit.empty()) n.label = std::move(f.function);
      auto frame = std::make_shared<InvokeResponse_Error_StackFrame>();
      frame->Path = std::move(n.path);
      frame->Line = n.line;
      frame->Label = std::move(n.label);
      record->StackTrace.push_back(std::move(frame));  // within the reserved room
    } catch (...) {
      break;
    }
  }
  return record;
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

#include "function_service/fault.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "function_service/function.h"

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

// "ns::Type::run(int) const" gives "ns::Type::run"; a lambda's body is named
// after the routine that holds it.
std::string strip_parameters(const std::string& name) {
  int angle = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0 && i > 0) {
      // "(anonymous namespace)" is part of a qualified name, not a parameter list.
      constexpr std::string_view kAnonymous = "(anonymous namespace)";
      if (name.compare(i, kAnonymous.size(), kAnonymous) == 0) {
        i += kAnonymous.size() - 1;
        continue;
      }
      return name.substr(0, i);
    }
  }
  return name;
}

backtrace_state* state() {
  // Built once, on the first fault: reading the debug information is slow.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return s;
}

struct Collect {
  std::vector<RawFrame>* frames;
  std::size_t limit;
};

void on_syminfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

int on_frame(void* data, std::uintptr_t pc, const char* filename, int lineno,
             const char* function) {
  auto* c = static_cast<Collect*>(data);
  std::string name;
  if (function != nullptr) {
    name = function;
  } else if (pc != 0) {
    backtrace_syminfo(
        state(), pc, on_syminfo, [](void*, const char*, int) {}, &name);
  }
  if (name.empty()) return 0;  // a frame the build cannot name is left out
  c->frames->push_back(
      RawFrame{strip_parameters(demangle(name.c_str())), filename ? filename : "", lineno});
  return c->frames->size() >= c->limit ? 1 : 0;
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

__attribute__((noinline)) std::vector<RawFrame> capture_stack(int skip, std::size_t limit) {
  std::vector<RawFrame> frames;
  if (limit == 0) return frames;
  Collect c{&frames, limit};
  if (backtrace_state* s = state())
    backtrace_full(
        s, skip + 1, on_frame, [](void*, const char*, int) {}, &c);
  return frames;
}

__attribute__((noinline)) std::shared_ptr<InvokeResponse_Error> fault_error_record() {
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

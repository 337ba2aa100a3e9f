#include "function_service/fault.h"

#include <cxxabi.h>
#include <unistd.h>
#include <unwind.h>

#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "function_service/fixed_texts.h"
#include "function_service/frame_namers.h"

namespace fnsvc {

namespace {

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

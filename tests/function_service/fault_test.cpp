// Caught faults whose frames are named while memory runs out.
//
// This binary is linked with --wrap for malloc, calloc and realloc: the calls
// that the C libraries linked into it make (libdw, libelf and their
// decompressors) pass through the wrappers below, which can be told to fail.
// C++ allocations go through libstdc++'s own operator new and are not touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/fault.h"

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
}

namespace {

// Allocations on this thread that may still succeed; below zero: all may.
thread_local long allocations_left = -1;
// Allocations asked for on this thread.
thread_local long allocations_asked = 0;

bool allocation_allowed() {
  ++allocations_asked;
  if (allocations_left < 0) return true;
  if (allocations_left == 0) {
    errno = ENOMEM;
    return false;
  }
  --allocations_left;
  return true;
}

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t size) {
  return allocation_allowed() ? __real_malloc(size) : nullptr;
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  return allocation_allowed() ? __real_calloc(count, size) : nullptr;
}
void* __wrap_realloc(void* p, std::size_t size) {
  return allocation_allowed() ? __real_realloc(p, size) : nullptr;
}
}

namespace fnsvc {
namespace {

[[gnu::noinline]] void raise_fault() {
  throw std::runtime_error("boom");
}

// The error record of a fault caught here.
[[gnu::noinline]] std::shared_ptr<InvokeResponse_Error> caught_fault(FrameNamer& namer) {
  try {
    raise_fault();
  } catch (...) {
    return fault_error_record(namer);
  }
  return nullptr;
}

constexpr std::string_view kCatcher = "fnsvc::(anonymous namespace)::caught_fault";

// The labels of this program's own frames. How the C library's routines are
// named depends on which of its debug files are at hand.
std::vector<std::string> labels(const InvokeResponse_Error& record) {
  std::vector<std::string> out;
  for (const auto& f : record.StackTrace)
    if (f->Path.starts_with("function_service/")) out.push_back(f->Label);
  return out;
}

void expect_fault_record(const std::shared_ptr<InvokeResponse_Error>& record) {
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Message, "boom");
  EXPECT_EQ(record->Type, "runtime_error");
  EXPECT_TRUE(record->ShouldExit);
  ASSERT_FALSE(record->StackTrace.empty());
  EXPECT_LE(record->StackTrace.size(), kFrameLimit);
  for (const auto& f : record->StackTrace) {
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->Label.empty());
  }
}

// The catching routine as the symbol tables name it: this test program,
// which exports none of its own routines, and the offset in it.
bool named_by_offset(const std::string& label) {
  return label.starts_with(std::string(program_invocation_short_name) + "+0x");
}

// Names each address with `per_address` frames of a made-up routine, and
// stops after `stop_after` addresses as if memory had run out there.
class StubNamer final : public FrameNamer {
 public:
  StubNamer(std::size_t per_address, std::size_t stop_after)
      : per_address_(per_address), stop_after_(stop_after) {}
  std::size_t name(std::span<const std::uintptr_t> pcs, std::vector<RawFrame>& out,
                   std::size_t limit) noexcept override {
    std::size_t i = 0;
    for (; i < pcs.size() && i < stop_after_ && out.size() < limit; ++i) {
      for (std::size_t k = 0; k < per_address_ && out.size() < limit; ++k)
        out.push_back({"ns::routine" + std::to_string(i) + "." + std::to_string(k),
                       "/build/src/unit/file.cpp", static_cast<int>(i + 1)});
    }
    return i;
  }

 private:
  std::size_t per_address_, stop_after_;
};

TEST(FaultRecord, FramesFromTheNamerWithinTheLimit) {
  StubNamer namer(3, SIZE_MAX);
  auto record = caught_fault(namer);
  ASSERT_NO_FATAL_FAILURE(expect_fault_record(record));
  ASSERT_EQ(record->StackTrace.size(), kFrameLimit);
  // The path's last two elements; the label after the unit's point.
  EXPECT_EQ(record->StackTrace[0]->Path, "unit/file.cpp");
  EXPECT_EQ(record->StackTrace[0]->Label, "ns::routine0.0");
  EXPECT_EQ(record->StackTrace[31]->Label, "ns::routine10.1");
  EXPECT_EQ(record->StackTrace[31]->Line, 11);
}

TEST(FaultRecord, WhereTheNamerStopsTheSymbolTablesGoOn) {
  struct Case {
    std::size_t stop_after;
    std::size_t from_namer;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_after);
    StubNamer namer(1, c.stop_after);
    auto record = caught_fault(namer);
    ASSERT_NO_FATAL_FAILURE(expect_fault_record(record));
    ASSERT_GT(record->StackTrace.size(), c.from_namer + 1);
    for (std::size_t i = 0; i < c.from_namer; ++i)
      EXPECT_EQ(record->StackTrace[i]->Label, "ns::routine" + std::to_string(i) + ".0");
    // The first address the namer did not go through is the symbol tables' next one.
    const auto& next = *record->StackTrace[c.from_namer];
    EXPECT_TRUE(named_by_offset(next.Label)) << next.Label;
    EXPECT_EQ(next.Path, "");
    EXPECT_EQ(next.Line, 0);
  }
}

TEST(NamingProcess, NamesAsTheDebugInformationInThisProcessDoes) {
  auto here = debug_info_namer();
  auto in_process = caught_fault(*here);
  auto there = start_naming_process();
  ASSERT_NE(there, nullptr);
  auto by_process = caught_fault(*there);
  ASSERT_NO_FATAL_FAILURE(expect_fault_record(in_process));
  ASSERT_NO_FATAL_FAILURE(expect_fault_record(by_process));
  EXPECT_EQ(by_process->StackTrace[0]->Label, kCatcher);
  EXPECT_EQ(by_process->StackTrace[0]->Path, "function_service/fault_test.cpp");
  ASSERT_GE(labels(*in_process).size(), 2u);
  EXPECT_EQ(labels(*by_process), labels(*in_process));
  // It serves more than one request.
  EXPECT_EQ(labels(*caught_fault(*there)), labels(*in_process));
}

// The naming process is forked from this thread and so starts with its
// allocation countdown: its libraries run out of memory at that point.
std::shared_ptr<FrameNamer> naming_process_short_of_memory(long allocations) {
  allocations_left = allocations;
  auto namer = start_naming_process();
  allocations_left = -1;
  return namer;
}

TEST(NamingProcess, LibraryMemoryRunningOutThereLeavesTheRecordWhole) {
  // How many allocations the libraries make to name one fault's frames.
  auto here = debug_info_namer();
  allocations_asked = 0;
  auto full = caught_fault(*here);
  const long asked = allocations_asked;
  expect_fault_record(full);
  ASSERT_GT(asked, 0) << "the libraries allocate nothing: the wrappers are not linked in";

  // Memory runs out at many points of the naming, the first allocation
  // included: the record comes back whole, named as far as it could be.
  std::vector<long> points;
  for (long left = 0; left < 16 && left < asked; ++left) points.push_back(left);
  for (long step = 1; step <= 16; ++step) points.push_back(asked * step / 17);
  for (long left : points) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(left) + " of " + std::to_string(asked));
    auto namer = naming_process_short_of_memory(left);
    ASSERT_NE(namer, nullptr);
    auto record = caught_fault(*namer);
    ASSERT_NO_FATAL_FAILURE(expect_fault_record(record));
    const std::string& first = record->StackTrace[0]->Label;
    EXPECT_TRUE(first == kCatcher || named_by_offset(first)) << first;
  }

  // A naming process with memory names in full again.
  auto again = start_naming_process();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(labels(*caught_fault(*again)), labels(*full));
}

// libdw ends the process through error() when one of its allocations fails;
// while frames are named, that ends only the naming. The library also reads
// through some of the null pointers that failed allocations leave, or fails
// its own assertions: those crashes are why the naming runs in a process of its own, and this test
// lets them pass.
TEST(DebugInformation, LibraryOutOfMemoryHandlerEndsOnlyTheNaming) {
  auto here = debug_info_namer();
  allocations_asked = 0;
  (void)caught_fault(*here);
  const long asked = allocations_asked;
  int ended_by_library = 0, crashed = 0;
  for (long step = 0; step < 48; ++step) {
    const long left = step < 24 ? step : asked * (step - 23) / 25;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct sigaction crash {};
      crash.sa_handler = [](int) { ::_exit(70); };
      ::sigaction(SIGSEGV, &crash, nullptr);
      ::sigaction(SIGBUS, &crash, nullptr);
      ::sigaction(SIGABRT, &crash, nullptr);
      allocations_left = left;
      auto namer = debug_info_namer();
      (void)caught_fault(*namer);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 70) ++crashed;
    if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 70) ++ended_by_library;
  }
  EXPECT_EQ(ended_by_library, 0);
  RecordProperty("crashed", crashed);
}

}  // namespace
}  // namespace fnsvc

/*
 * Checks the function service from its settings to its call server: settings and deadlines from
 * the request's fields, the rules that turn debug and symbol-table names into frame paths, labels
 * and fault types, and what Function::Invoke hands back for success, decode failures, handler
 * errors and caught faults. Probe stands in for the user's handler and keeps what it was given, so
 * each test can inspect it after Invoke returns. The later tests cover the listener's error texts,
 * the buffered writer and call server connections; the connection tests run in child processes
 * because the server's threads are detached and never joined.
 */
#include "function_service/function.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <new>

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "function_service/call_server.h"
#include "function_service/fault.h"
#include "function_service/record_encoder.h"

namespace fnsvc {
namespace {

using namespace std::chrono;

// The cases show the rule: an optional sign, then decimal digits only. Empty text, stray spaces, a
// lone sign, a decimal point or a value beyond the int64 range all give 0, so 0 stands for both an
// unset and an unreadable size.
TEST(FunctionSettings, MemorySizeRule) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 0},
      {"128", 128},
      {"+128", 128},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"12a", 0},
      {" 12", 0},
      {"+", 0},
      {"-", 0},
      {"1.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_memory_size(c.text), c.want) << c.text;
}

// The settings come from the environment object passed in, so a map stands in for the process
// environment here.
TEST(FunctionSettings, ReadOnceFromTheEnvironment) {
  core::MapEnvironment env({{"AWS_LAMBDA_FUNCTION_NAME", "demo"},
                            {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "512"},
                            {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
                            {"AWS_LAMBDA_LOG_GROUP_NAME", "g"},
                            {"AWS_LAMBDA_LOG_STREAM_NAME", "s"}});
  FunctionSettings s = read_function_settings(env);
  EXPECT_EQ(s.function_name, "demo");
  EXPECT_EQ(s.memory_size_mb, 512);
  EXPECT_EQ(s.function_version, "$LATEST");
  EXPECT_EQ(s.log_group_name, "g");
  EXPECT_EQ(s.log_stream_name, "s");
}

// Nanos may lie outside one second and may be negative; whole seconds are carried with floor
// division, so the remainder stays in 0 to 999,999,999. For example, 100 s and -1 ns give 99 s and
// 999,999,999 ns, and 100 s and 1,500,000,000 ns give 101 s and 500,000,000 ns.
TEST(Deadline, FloorDivisionOfNanos) {
  struct Case {
    std::int64_t seconds, nanos, want_seconds, want_nanos;
  } cases[] = {
      {100, 1'500'000'000, 101, 500'000'000},
      {100, -1, 99, 999'999'999},
      {100, -1'000'000'000, 99, 0},
      {0, 0, 0, 0},
      {1'700'000'000, 999'999'999, 1'700'000'000, 999'999'999},
      // The extremes of Nanos carry exactly: INT64_MIN is -9223372037 s + 145224192 ns.
      {9'223'372'037, INT64_MIN, 0, 145'224'192},
      {-9'223'372'036, INT64_MAX, 0, 854'775'807},
  };
  for (const auto& c : cases) {
    auto t = normalise_deadline(c.seconds, c.nanos);
    auto want = core::Context::Clock::time_point(duration_cast<core::Context::Clock::duration>(
        seconds(c.want_seconds) + nanoseconds(c.want_nanos)));
    EXPECT_EQ(t, want) << c.seconds << " " << c.nanos;
  }
}

// Where the carried value does not fit the clock's time point, the result clamps to its minimum or
// maximum instead of wrapping. When the seconds are at an extreme they decide the side: INT64_MAX
// seconds with INT64_MIN nanos still give the maximum, and INT64_MIN seconds with INT64_MAX nanos
// give the minimum.
TEST(Deadline, ExtremesSaturateWithoutOverflow) {
  using TP = core::Context::Clock::time_point;
  struct Case {
    std::int64_t seconds, nanos;
    TP want;
  } cases[] = {
      {0, INT64_MIN, TP::min()},         {0, INT64_MAX, TP::max()},
      {INT64_MAX, 0, TP::max()},         {INT64_MIN, 0, TP::min()},
      {INT64_MAX, INT64_MAX, TP::max()}, {INT64_MIN, INT64_MIN, TP::min()},
      {INT64_MAX, INT64_MIN, TP::max()}, {INT64_MIN, INT64_MAX, TP::min()},
      {INT64_MAX, -1, TP::max()},        {INT64_MIN, 999'999'999, TP::min()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalise_deadline(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
}

// The cases show the path keeping the file's last two elements, plus one more for each slash in
// the full name, so "svc/core.Worker.Run" keeps three: "svc/core/run.src". The label is what
// follows the full name's last slash, cut after its first dot, so "core.Worker.Run" gives
// "Worker.Run"; a name with no dot stays whole.
TEST(FrameNames, PathAndLabelRules) {
  struct Case {
    const char *full, *file;
    int line;
    const char *path, *label;
  } cases[] = {
      {"svc/core.Worker.Run", "/build/src/svc/core/run.src", 42, "svc/core/run.src", "Worker.Run"},
      {"main.handler", "/build/src/main/handler.cpp", 7, "main/handler.cpp", "handler"},
      {"a/b/c.F", "x/y.src", 1, "x/y.src", "F"},
      {"unit/Name", "/p/q/r/s.src", 3, "q/r/s.src", "Name"},
      {"plain", "", 0, "", "plain"},
      {"function_service.fnsvc::Function::Invoke", "/w/src/function_service/function.cpp", 9,
       "function_service/function.cpp", "fnsvc::Function::Invoke"},
  };
  for (const auto& c : cases) {
    FrameName n = name_frame(c.full, c.file, c.line);
    EXPECT_EQ(n.path, c.path) << c.full;
    EXPECT_EQ(n.line, c.line);
    EXPECT_EQ(n.label, c.label) << c.full;
  }
}

// Names from the symbol table (code without debug information).
TEST(FrameNames, RoutineNamesLoseReturnTypesAndParameters) {
  // The cases show the return type, the parameter lists and any trailing qualifiers or clone
  // suffixes being dropped, also from enclosing routines such as start_serving. Parentheses that
  // belong to a name stay: those in template arguments, in lambda names, in operator() and in the
  // abi tag.
  struct Case {
    const char *demangled, *want;
  } cases[] = {
      {"ns::Type::run(int) const", "ns::Type::run"},
      {"start_thread", "start_thread"},
      {"std::function<void ()>::operator()() const", "std::function<void ()>::operator()"},
      {"fnsvc::make_operation<fnsvc::InvokeRequest, fnsvc::InvokeResponse>(std::function<core::"
       "Error (fnsvc::InvokeRequest const&, fnsvc::InvokeResponse&)>)::TypedCall::run()",
       "fnsvc::make_operation<fnsvc::InvokeRequest, fnsvc::InvokeResponse>::TypedCall::run"},
      {"fnsvc::start_serving(std::function<void ()>, core::Environment const&)::{lambda("
       "fnsvc::PingRequest const&, fnsvc::PingResponse&)#1}::operator()(fnsvc::PingRequest "
       "const&, fnsvc::PingResponse&) const",
       "fnsvc::start_serving::{lambda(fnsvc::PingRequest const&, fnsvc::PingResponse&)#1}::"
       "operator()"},
      {"void std::__invoke_impl<void, ns::f(int)::{lambda()#1}&>(std::__invoke_other, "
       "ns::f(int)::{lambda()#1}&)",
       "std::__invoke_impl<void, ns::f(int)::{lambda()#1}&>"},
      {"(anonymous namespace)::handler(std::shared_ptr<core::Context> const&)",
       "(anonymous namespace)::handler"},
      {"ns::A::operator<<(int) &&", "ns::A::operator<<"},
      {"ns::A::operator bool() const", "ns::A::operator bool"},
      {"operator new(unsigned long)", "operator new"},
      {"unsigned long ns::size<int>(ns::Box<int> const&)", "ns::size<int>"},
      {"std::__cxx11::basic_string<char>::_M_create[abi:cxx11](unsigned long&)",
       "std::__cxx11::basic_string<char>::_M_create[abi:cxx11]"},
      // A compiler's copy of a routine, as symbol tables name it.
      {"fnsvc::Function::Invoke(fnsvc::InvokeRequest const&, fnsvc::InvokeResponse&) "
       "[clone .cold]",
       "fnsvc::Function::Invoke"},
      {"ns::f(int) [clone .isra.0] [clone .cold]", "ns::f"},
  };
  for (const auto& c : cases) EXPECT_EQ(routine_name(c.demangled), c.want) << c.demangled;
}

// The cases show namespaces stripped only outside template arguments, with one trailing pointer
// and its const removed, so "ns::Box<a::B*>*" gives "Box<a::B*>". Function pointers, arrays and
// lambda types give an empty name.
TEST(FaultTypes, UnqualifiedNames) {
  struct Case {
    const char *demangled, *want;
  } cases[] = {
      {"std::out_of_range", "out_of_range"},
      {"ns::Thing*", "Thing"},
      {"ns::Thing const*", "Thing"},
      {"ns::Box<std::string>", "Box<std::string>"},
      {"ns::Box<a::B*>*", "Box<a::B*>"},
      {"int", "int"},
      // One reference level only: a pointer to a pointer has no name of its own.
      {"ns::Foo**", ""},
      {"ns::Foo* const*", ""},
      {"int (*)(int)", ""},
      {"char [4]", ""},
      {"fn()::{lambda()#1}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unqualified_type_name(c.demangled), c.want) << c.demangled;
}

// A handler that records what it was given.
struct Probe {
  int calls = 0;
  records::Event event;
  // Kept so the test can check, after Invoke returns, that the invocation's context was cancelled.
  core::ContextPtr ctx;
  // Whether the context was already done when the handler began, which is how a past deadline
  // shows.
  bool ctx_done_at_start = false;
  // When set, the handler returns it as its failure; fault wins because the throw comes first.
  core::Error error;
  bool fault = false;

  // The returned handler captures this, so the Probe must outlive every Function that holds it.
  Handler handler() {
    return [this](const core::ContextPtr& c, const records::Event& e) {
      ++calls;
      ctx = c;
      event = e;
      ctx_done_at_start = c->done();
      if (fault) throw std::runtime_error("boom");
      if (error) return core::fail<records::ProxyResponse>(error);
      records::ProxyResponse r;
      r.statusCode = 200;
      r.body = "b";
      return core::Result<records::ProxyResponse>{r, {}};
    };
  }
};

// Builds a request due in one hour, counted in whole seconds with Nanos left at its default, so
// the context is not done when the handler starts.
InvokeRequest request(std::string payload) {
  InvokeRequest r;
  r.Payload = std::move(payload);
  r.RequestId = "req-1";
  r.XAmznTraceId = "Root=1-abc";
  r.InvokedFunctionArn = "arn:aws:lambda:eu-west-1:0:function:demo";
  auto far = system_clock::now() + hours(1);
  r.Deadline.Seconds = duration_cast<seconds>(far.time_since_epoch()).count();
  return r;
}

// Invoke's own error stays empty here and in the failure tests below: handler and decode failures
// travel in res.Error, not in the return value.
TEST(Invoke, SuccessEncodesTheResponse) {
  Probe probe;
  Function fn(probe.handler());
  InvokeResponse res;
  EXPECT_FALSE(fn.Invoke(request(R"({"comment":"hi","Number":3})"), res));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.event.Comment, "hi");
  EXPECT_EQ(probe.event.Number, 3);
  EXPECT_EQ(res.Payload, R"({"statusCode":200,"headers":null,"body":"b"})");
  EXPECT_EQ(res.Error, nullptr);
  // The invocation's context carries its values and is cancelled once the call ends.
  ASSERT_TRUE(probe.ctx);
  EXPECT_TRUE(probe.ctx->done());
  EXPECT_EQ(probe.ctx->err().text(), "context canceled");
  // Values are stored as std::any under their keys; any_cast throws std::bad_any_cast if the
  // stored type differs, so these casts also check the types.
  const std::any* trace = probe.ctx->value(kTraceIdKey);
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*trace), "Root=1-abc");
  const std::any* inv = probe.ctx->value(kInvocationKey);
  ASSERT_NE(inv, nullptr);
  auto record = std::any_cast<std::shared_ptr<const InvocationRecord>>(*inv);
  EXPECT_EQ(record->request_id, "req-1");
  EXPECT_EQ(record->function_arn, "arn:aws:lambda:eu-west-1:0:function:demo");
}

// A zeroed Deadline lies at the clock's epoch, long past, so the context is done on entry, yet the
// handler still runs; the payload "null" decodes to an empty event.
TEST(Invoke, PastDeadlineStillCallsTheHandler) {
  Probe probe;
  Function fn(probe.handler());
  InvokeRequest req = request("null");
  req.Deadline = {};
  InvokeResponse res;
  EXPECT_FALSE(fn.Invoke(req, res));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_TRUE(probe.ctx_done_at_start);
  EXPECT_EQ(probe.event.Comment, "");
}

// The payload and the client context are both decoded before the handler is reached. If either
// fails, the answer is an error record with no frames that does not ask the process to exit. A
// null message means only the error type is checked.
TEST(Invoke, DecodeFailuresAnswerWithoutCallingTheHandler) {
  struct Case {
    const char* payload;
    const char* client_context;
    const char* type;
    const char* message;
  } cases[] = {
      {"", "", "SyntaxError", "unexpected end of JSON input"},
      {"{}", "not json", "SyntaxError", "invalid character 'o' in literal null (expecting 'u')"},
      {"{}", R"({"Client":{"app_title":1}})", "UnmarshalTypeError", nullptr},
      {R"({"Number":"1"})", "", "UnmarshalTypeError", nullptr},
  };
  for (const auto& c : cases) {
    Probe probe;
    Function fn(probe.handler());
    InvokeRequest req = request(c.payload);
    req.ClientContext = c.client_context;
    InvokeResponse res;
    EXPECT_FALSE(fn.Invoke(req, res));
    EXPECT_EQ(probe.calls, 0) << c.payload;
    EXPECT_EQ(res.Payload, "");
    ASSERT_NE(res.Error, nullptr);
    EXPECT_EQ(res.Error->Type, c.type);
    if (c.message) {
      EXPECT_EQ(res.Error->Message, c.message);
    }
    EXPECT_TRUE(res.Error->StackTrace.empty());
    EXPECT_FALSE(res.Error->ShouldExit);
  }
}

// Keys match whatever their case: the earlier "Client" key reached app_title's type check, and the
// lower-case "client" and "env" decode here. A null client context decodes too.
TEST(Invoke, ClientContextNullOrLowerCaseKeysDecode) {
  for (const char* cc : {"null", R"({"client":{"app_title":"t"},"env":{"a":"b"}})"}) {
    Probe probe;
    Function fn(probe.handler());
    InvokeRequest req = request("{}");
    req.ClientContext = cc;
    InvokeResponse res;
    EXPECT_FALSE(fn.Invoke(req, res));
    EXPECT_EQ(probe.calls, 1) << cc;
    EXPECT_EQ(res.Error, nullptr);
  }
}

// make_error's second argument becomes the record's Type and its first becomes the Message.
TEST(Invoke, HandlerErrorBecomesTheErrorRecord) {
  Probe probe;
  probe.error = core::make_error("StateMachineDoesNotExist: gone", "StateMachineDoesNotExist");
  Function fn(probe.handler());
  InvokeResponse res;
  EXPECT_FALSE(fn.Invoke(request("{}"), res));
  EXPECT_EQ(res.Payload, "");
  ASSERT_NE(res.Error, nullptr);
  EXPECT_EQ(res.Error->Message, "StateMachineDoesNotExist: gone");
  EXPECT_EQ(res.Error->Type, "StateMachineDoesNotExist");
  EXPECT_TRUE(res.Error->StackTrace.empty());
  EXPECT_FALSE(res.Error->ShouldExit);
}

// A thrown fault, unlike a returned error, fills frames up to kFrameLimit and sets ShouldExit, yet
// the same Function keeps serving: the second call below succeeds.
TEST(Invoke, FaultIsCaughtWithFramesAndTheNextCallIsServed) {
  Probe probe;
  probe.fault = true;
  Function fn(probe.handler());
  InvokeResponse res;
  EXPECT_FALSE(fn.Invoke(request("{}"), res));
  EXPECT_EQ(res.Payload, "");
  ASSERT_NE(res.Error, nullptr);
  EXPECT_EQ(res.Error->Message, "boom");
  EXPECT_EQ(res.Error->Type, "runtime_error");
  EXPECT_TRUE(res.Error->ShouldExit);
  ASSERT_FALSE(res.Error->StackTrace.empty());
  EXPECT_LE(res.Error->StackTrace.size(), kFrameLimit);
  // The first frame is the routine that caught the fault.
  EXPECT_EQ(res.Error->StackTrace[0]->Label, "fnsvc::Function::Invoke");
  EXPECT_EQ(res.Error->StackTrace[0]->Path, "function_service/function.cpp");
  EXPECT_GT(res.Error->StackTrace[0]->Line, 0);
  EXPECT_TRUE(probe.ctx->done());

  probe.fault = false;
  InvokeResponse next;
  EXPECT_FALSE(fn.Invoke(request("{}"), next));
  EXPECT_EQ(next.Error, nullptr);
}

// An empty port gives a listener on a port the system picks, read back with getsockname. first
// stays open until the second bind has failed, so that the port is still taken. Port 70000 is
// refused as out of range, and a name that no service lookup knows is refused with its own text.
TEST(Listen, FailuresNameTheAddressAndTheReason) {
  auto first = listen_localhost("");
  ASSERT_FALSE(first.error) << first.error.text();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(first.value, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));

  auto taken = listen_localhost(port);
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(taken.error.text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  close(first.value);

  auto bad = listen_localhost("70000");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error.text(), "listen tcp: address localhost:70000: invalid port");
  auto unknown = listen_localhost("no-such-service-here");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error.text(), "listen tcp: lookup tcp/no-such-service-here: unknown port");
}

// Records every write it is given.
struct RecordingWriter final : ByteWriter {
  std::vector<std::string> writes;
  bool fail = false;
  // With fail set, write returns an error and records nothing, so a failed write leaves writes as
  // it was.
  core::Error write(std::string_view b) override {
    if (fail) return core::make_error("write: broken pipe");
    writes.emplace_back(b);
    return {};
  }
};

// Writes are held in the buffer until flush, so two small writes reach the underlying writer as
// one.
TEST(BufferedWriter, SmallRepliesLeaveInOneWrite) {
  RecordingWriter out;
  BufferedWriter w(out);
  EXPECT_FALSE(w.write("abc"));
  EXPECT_FALSE(w.write("def"));
  EXPECT_TRUE(out.writes.empty());
  EXPECT_FALSE(w.flush());
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], "abcdef");
}

TEST(BufferedWriter, LargeRepliesLeaveInPiecesAndNothingIsLost) {
  RecordingWriter out;
  BufferedWriter w(out);
  // The 10,004 bytes in all must exceed kSize; otherwise everything would leave in the single
  // flush write and the size check below would fail.
  std::string big(10000, 'x');
  EXPECT_FALSE(w.write("head"));
  EXPECT_FALSE(w.write(big));
  EXPECT_FALSE(w.flush());
  std::string all;
  for (auto& s : out.writes) all += s;
  EXPECT_EQ(all, "head" + big);
  // The buffer fills and leaves first; the rest goes out without a copy.
  ASSERT_GE(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0].size(), BufferedWriter::kSize);
}

// The failure only shows at flush, since write("a") is just buffered. From then on, every write
// and flush returns that first error, even after the underlying writer recovers, and nothing more
// is forwarded.
TEST(BufferedWriter, KeepsItsFirstFailure) {
  RecordingWriter out;
  BufferedWriter w(out);
  out.fail = true;
  EXPECT_FALSE(w.write("a"));
  auto e = w.flush();
  ASSERT_TRUE(e);
  out.fail = false;
  EXPECT_EQ(w.write("b").text(), e.text());
  EXPECT_EQ(w.flush().text(), e.text());
  EXPECT_TRUE(out.writes.empty());
}

// register_service returns an empty error on success; a service without operations and a second
// registration under the same name both fail.
TEST(CallServer, RegisterFailures) {
  CallServer server;
  Service s;
  s.name = "Function";
  EXPECT_TRUE(server.register_service(s));  // no operations
  s.operations.emplace("Ping",
                       make_operation<PingRequest, PingResponse>(
                           [](const PingRequest&, PingResponse&) { return core::Error(); }));
  EXPECT_FALSE(server.register_service(s));
  EXPECT_EQ(server.register_service(s).text(), "rpc: service already defined: Function");
}

// Serves `server` on a local stream socket (the server's threads are never
// joined) and returns a connected peer, or -1.
int connect_local(CallServer* server) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t addr_len = sizeof addr;
  // Binding with an address length that covers only the family makes Linux autobind the socket to
  // a unique abstract address, which getsockname then reads back for connect.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
      listen(listener, 4) != 0)
    return -1;
  // The accept thread is detached and holds a raw server pointer, so the server must outlive it;
  // the callers never delete theirs.
  std::thread([server, listener] { server->accept(listener); }).detach();
  int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(peer, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) return -1;
  return peer;
}

// Sends calls named as asked, each with an empty PingRequest argument, on
// one connection (whose encoder sends each record's definition once).
class CallSender {
 public:
  explicit CallSender(int peer) : peer_(peer) {}
  bool send_call(const char* name, std::uint64_t seq) {
    out_.bytes.clear();
    Request req;
    req.ServiceMethod = name;
    req.Seq = seq;
    // The header record is encoded before the empty argument, both into out_, and the bytes go out
    // in one send; an encode error or a short send returns false. MSG_NOSIGNAL makes a closed peer
    // give an error instead of SIGPIPE.
    if (encoder_.encode(req) || encoder_.encode(PingRequest{})) return false;
    return send(peer_, out_.bytes.data(), out_.bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(out_.bytes.size());
  }

 private:
  struct Collect final : ByteWriter {
    std::string bytes;
    core::Error write(std::string_view b) override {
      bytes.append(b);
      return {};
    }
  };
  int peer_;
  Collect out_;
  // Declared after out_, so out_ is already constructed when encoder_ is given a reference to it.
  RecordEncoder encoder_{out_};
};

// Once a reply's flush has failed, later replies on the connection fail too and
// are lost, but the connection stays open and its calls are still read and run.
// True when that holds. Runs in a child process: the call server's threads are
// never joined, so the child ends without running destructors.
bool failed_flush_leaves_the_connection_open() {
  struct Runs {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto* runs = new Runs;  // used by call threads that outlive this routine
  auto* server = new CallServer;
  Service s;
  s.name = "Mark";
  s.operations.emplace(
      "Run", make_operation<PingRequest, PingResponse>([runs](const PingRequest&, PingResponse&) {
        std::lock_guard lock(runs->mu);
        ++runs->count;
        runs->cv.notify_all();
        return core::Error();
      }));
  if (server->register_service(std::move(s))) return false;
  auto wait_runs = [runs](int n) {
    std::unique_lock lock(runs->mu);
    return runs->cv.wait_for(lock, seconds(10), [&] { return runs->count >= n; });
  };

  // A peer that reads nothing makes every write of a reply fail at once.
  int peer = connect_local(server);
  if (peer < 0 || shutdown(peer, SHUT_RD) != 0) return false;
  CallSender sender(peer);
  auto send_call = [&](const char* name, std::uint64_t seq) { return sender.send_call(name, seq); };
  // Two error replies from the reading thread: the first one's flush fails,
  // the second one then fails to encode its header. The calls after them are
  // still read and run.
  return send_call("No.such", 1) && send_call("No.such", 2) && send_call("Mark.Run", 3) &&
         wait_runs(1) && send_call("Mark.Run", 4) && wait_runs(2);
}

// The threadsafe style runs the statement in a freshly started child, and _exit ends it without
// destructors while the detached server threads still run. Exit code 0 means the check held, and
// the empty pattern accepts any output.
TEST(CallServerDeathTest, AFailedFlushLeavesTheConnectionOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(failed_flush_leaves_the_connection_open() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// A call whose memory runs out while it runs gets no reply: its connection
// ends, so that its peer does not wait for that reply for ever. True when the
// peer sees the end. In a child process, as above.
bool call_out_of_memory_ends_its_connection() {
  auto* server = new CallServer;
  Service s;
  s.name = "Mark";
  s.operations.emplace(
      "Run", make_operation<PingRequest, PingResponse>(
                 [](const PingRequest&, PingResponse&) -> core::Error { throw std::bad_alloc(); }));
  if (server->register_service(std::move(s))) return false;
  int peer = connect_local(server);
  if (peer < 0 || !CallSender(peer).send_call("Mark.Run", 1)) return false;
  // Waits up to ten seconds for the peer to become readable; recv returning 0 means the server
  // closed the connection, while a byte or a timeout means it did not.
  pollfd p{peer, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 10000) == 1 && recv(peer, &byte, 1, 0) == 0;
}

TEST(CallServerDeathTest, ACallOutOfMemoryEndsItsConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(call_out_of_memory_ends_its_connection() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fnsvc

/*
 * Tests that RecordEncoder writes each type's definition only before the first value of that type
 * on its connection, and that TypeRegistry hands out ids in order of first use, starting at 65 in
 * a fresh registry. Each EncoderTest gets its own registry, a RecordingWriter that keeps every
 * write as a separate message, and one encoder bound to both. Expected messages are built with hx
 * and compared through to_hex, so a mismatch prints readable hex. Later tests check that a failed
 * encode leaves no trace, that writer errors pass through, and that threads sharing a registry
 * agree on ids.
 */
#include "function_service/record_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "function_service/runtime_records.h"
#include "wire_test_support.h"

namespace fnsvc {
namespace {

using testing::hx;
using testing::RecordingWriter;
using testing::to_hex;

// The frame list's name: 43 bytes in the notation of this system's types.
constexpr std::string_view kFrameListName = "[]*function.InvokeResponse_Error_StackFrame";

// The messages of the first Ping reply that a process ever sends (Seq 1).
const std::vector<std::string>& first_ping_reply() {
  // Built once on first call and returned by reference; tests pick elements 1 and 3, the header
  // and body values, when no definitions should be resent, so elements 0 and 2 are the
  // definitions.
  static const std::vector<std::string> m = {
      hx(R"(3A FF 81 03 01 01 08 "Response" 01 FF 82 00 01 03 01 0D "ServiceMethod" 01 0C 00
            01 03 "Seq" 01 06 00 01 05 "Error" 01 0C 00 00 00)"),
      hx(R"(14 FF 82 01 0D "Function.Ping" 01 01 00)"),
      hx(R"(18 FF 83 03 01 01 0C "PingResponse" 01 FF 84 00 00 00)"),
      hx("03 FF 84 00"),
  };
  return m;
}

// A process that has so far answered only that Ping: the first Invoke reply
// (Seq 2, payload {}), with N = 67.
std::vector<std::string> first_invoke_reply() {
  // Returned by value, fresh on each call; element 0 is the header value, element 5 the body
  // value, and elements 1 to 4 the definitions in between.
  return {
      hx(R"(16 FF 82 01 0F "Function.Invoke" 01 02 00)"),
      hx(R"(33 FF 85 03 01 01 0E "InvokeResponse" 01 FF 86 00 01 02 01 07 "Payload" 01 0A 00
            01 05 "Error" 01 FF 88 00 00 00)"),
      hx(R"(56 FF 87 03 01 01 14 "InvokeResponse_Error" 01 FF 88 00 01 04 01 07 "Message" 01 0C
            00 01 04 "Type" 01 0C 00 01 0A "StackTrace" 01 FF 8C 00 01 0A "ShouldExit" 01 02 00
            00 00)"),
      hx("3A FF 8B 02 01 01 2B") + std::string(kFrameListName) + hx("01 FF 8C 00 01 FF 8A 00 00"),
      hx(R"(28 FF 89 03 01 02 FF 8A 00 01 03 01 04 "Path" 01 0C 00 01 04 "Line" 01 04 00 01 05
            "Label" 01 0C 00 00 00)"),
      hx("07 FF 86 01 02 7B 7D 00"),
  };
}

// Mapping each message separately keeps message boundaries in the comparison, so a split or merged
// write fails even when the concatenated bytes match.
std::vector<std::string> hexes(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(to_hex(m));
  return out;
}

// A fresh process: its own registry, one connection.
class EncoderTest : public ::testing::Test {
 protected:
  // Mimics a server reply: header first, then the body, stopping at the first error; Ping gets an
  // empty PingResponse and any other method an InvokeResponse with payload "{}".
  static core::Error reply(RecordEncoder& e, const std::string& method, std::uint64_t seq) {
    if (auto err = e.encode(Response{method, seq, ""})) return err;
    if (method == "Function.Ping") return e.encode(PingResponse{});
    InvokeResponse res;
    res.Payload = "{}";
    return e.encode(res);
  }

  // registry and out are declared before enc, so both are constructed before enc is initialized
  // from them.
  TypeRegistry registry;
  RecordingWriter out;
  RecordEncoder enc{out, registry};
};

TEST_F(EncoderTest, FirstPingReplyOfTheProcess) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  EXPECT_EQ(hexes(out.writes), hexes(first_ping_reply()));
  EXPECT_EQ(out.all().size(), 109u);
  // Ids follow first use: the header type Response is encoded before PingResponse, so it takes 65.
  EXPECT_EQ(registry.type_id(Response::type()), 65);
  EXPECT_EQ(registry.type_id(PingResponse::type()), 66);
}

TEST_F(EncoderTest, HeaderWithSeqZero) {
  ASSERT_FALSE(enc.encode(Response{"Function.Ping", 0, ""}));
  // Writes[0] is the Response definition and writes[1] the header value checked below.
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(to_hex(out.writes[1]), to_hex(hx(R"(12 FF 82 01 0D "Function.Ping" 00)")));
}

TEST_F(EncoderTest, SecondPingSendsNoDefinitions) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  // Cleared so that only the second reply's writes are compared.
  out.writes.clear();
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  EXPECT_EQ(hexes(out.writes), hexes({first_ping_reply()[1], first_ping_reply()[3]}));
}

TEST_F(EncoderTest, AnotherConnectionGetsTheDefinitionsAgainUnderTheSameIds) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  RecordingWriter other_out;
  // A second encoder over the same registry resends every definition; identical bytes show the ids
  // did not change.
  RecordEncoder other(other_out, registry);
  ASSERT_FALSE(reply(other, "Function.Ping", 1));
  EXPECT_EQ(hexes(other_out.writes), hexes(first_ping_reply()));
}

TEST_F(EncoderTest, FirstInvokeReplyAfterAPing) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  out.writes.clear();
  ASSERT_FALSE(reply(enc, "Function.Invoke", 2));
  EXPECT_EQ(hexes(out.writes), hexes(first_invoke_reply()));

  // The definitions go out once per connection.
  out.writes.clear();
  ASSERT_FALSE(reply(enc, "Function.Invoke", 2));
  // Repeating the reply on the same connection sends only the header and body values.
  EXPECT_EQ(hexes(out.writes), hexes({first_invoke_reply()[0], first_invoke_reply()[5]}));
}

TEST_F(EncoderTest, RegistryOrderAndNames) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  // Encoding an empty InvokeResponse registers its whole family: InvokeResponse 67, the error
  // record 68, the frame record 69 and the frame list 70.
  ASSERT_FALSE(enc.encode(InvokeResponse{}));
  // Placeholder is encoded last, so it takes the next id after the list's 70.
  ASSERT_FALSE(enc.encode(Placeholder{}));
  const RegisteredType& list =
      registry.lookup(type_of<decltype(InvokeResponse_Error::StackTrace)>());
  EXPECT_EQ(list.id, 70);
  EXPECT_EQ(list.name, kFrameListName);
  EXPECT_EQ(list.name.size(), 43u);
  EXPECT_EQ(registry.type_id(InvokeResponse::type()), 67);
  EXPECT_EQ(registry.type_id(InvokeResponse_Error::type()), 68);
  EXPECT_EQ(registry.lookup(InvokeResponse_Error_StackFrame::type()).name, "");
  EXPECT_EQ(registry.lookup(InvokeResponse_Error_StackFrame::type()).id, 69);
  // A reference counts as its record.
  EXPECT_EQ(registry.type_id(type_of<std::shared_ptr<InvokeResponse_Error>>()), 68);

  // The placeholder body: the empty name, no fields, next free id.
  EXPECT_EQ(to_hex(registry.definition(Placeholder::type())),
            to_hex(hx("FF 8D 03 01 02 FF 8E 00 00 00")));
  // The last write is the Placeholder's value, which follows its definition.
  EXPECT_EQ(to_hex(out.writes.back()), to_hex(hx("03 FF 8E 00")));
}

TEST_F(EncoderTest, ErrorRecordValue) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  ASSERT_FALSE(enc.encode(InvokeResponse{}));  // defines 67 to 70
  out.writes.clear();
  InvokeResponse res;
  res.Error = std::make_shared<InvokeResponse_Error>();
  res.Error->Message = "boom";
  res.Error->Type = "Fault";
  // The definitions went out with the earlier encode, so this value is the only write.
  ASSERT_FALSE(enc.encode(res));
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(to_hex(out.writes[0]),
            to_hex(hx("12 FF 86 02 01 04 62 6F 6F 6D 01 05 46 61 75 6C 74 00 00")));
}

TEST_F(EncoderTest, StackFramesAndEmptyFields) {
  ASSERT_FALSE(reply(enc, "Function.Ping", 1));
  ASSERT_FALSE(enc.encode(InvokeResponse{}));
  out.writes.clear();
  InvokeResponse res;
  res.Error = std::make_shared<InvokeResponse_Error>();
  res.Error->Message = "x";
  res.Error->Type = "T";
  // The second frame has an empty Path, which the expected bytes below leave out for that element.
  res.Error->StackTrace.push_back(std::make_shared<InvokeResponse_Error_StackFrame>(
      InvokeResponse_Error_StackFrame{"a.cc", 7, "f"}));
  res.Error->StackTrace.push_back(std::make_shared<InvokeResponse_Error_StackFrame>(
      InvokeResponse_Error_StackFrame{"", 5, "g"}));
  res.Error->ShouldExit = true;
  ASSERT_FALSE(enc.encode(res));
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(to_hex(out.writes[0]), to_hex(hx(R"(21 FF 86 02 01 01 "x" 01 01 "T" 01 02
                         01 04 "a.cc" 01 0E 01 01 "f" 00
                         02 0A 01 01 "g" 00
                         01 01 00 00)")));

  // A present reference to a record whose fields are all empty: its delta and 00.
  out.writes.clear();
  InvokeResponse empty_error;
  empty_error.Error = std::make_shared<InvokeResponse_Error>();
  ASSERT_FALSE(enc.encode(empty_error));
  EXPECT_EQ(to_hex(out.writes[0]), to_hex(hx("05 FF 86 02 00 00")));
}

TEST_F(EncoderTest, NestedRecordIsAlwaysWritten) {
  // A fresh registry, so InvokeRequest takes the first id, 65.
  ASSERT_FALSE(enc.encode(InvokeRequest{}));
  // InvokeRequest 65, its Deadline record 66; the empty Deadline still goes.
  EXPECT_EQ(to_hex(out.writes.back()), to_hex(hx("05 FF 82 04 00 00")));
}

TEST_F(EncoderTest, AbsentReferenceInAListWritesNothing) {
  InvokeResponse res;
  res.Error = std::make_shared<InvokeResponse_Error>();
  // A null element in StackTrace makes encode fail; the error text names the element type, and
  // nothing reaches the writer.
  res.Error->StackTrace.push_back(nullptr);
  core::Error e = enc.encode(res);
  EXPECT_EQ(
      e.text(),
      "wire: encode: absent reference in a list of *function.InvokeResponse_Error_StackFrame");
  EXPECT_TRUE(out.writes.empty());

  // The next encode starts afresh, definitions included.
  ASSERT_FALSE(enc.encode(InvokeResponse{}));
  // The failed encode left no definition marked as sent, so this one writes the four
  // InvokeResponse definitions plus the value.
  EXPECT_EQ(out.writes.size(), 5u);
}

TEST_F(EncoderTest, WriterErrorIsReturnedUnchanged) {
  // fail_at counts writes from zero: write 0, the Response definition, succeeds and write 1 fails.
  out.fail_at = 1;  // the header's value, after its definition
  out.failure = core::make_error("write: broken pipe", "OpError");
  core::Error e = enc.encode(Response{"Function.Ping", 1, ""});
  // The writer's error comes back equal to out.failure rather than wrapped, and only the one
  // successful write is kept.
  EXPECT_EQ(e, out.failure);
  EXPECT_EQ(out.writes.size(), 1u);
}

TEST(TypeRegistryConcurrency, ConnectionsShareIds) {
  TypeRegistry registry;
  constexpr int kThreads = 8;
  std::vector<RecordingWriter> outs(kThreads);
  std::vector<std::thread> threads;
  // Eight threads, each with its own writer and encoder but one shared registry, race to register
  // the same types.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      RecordEncoder enc(outs[static_cast<std::size_t>(i)], registry);
      InvokeResponse res;
      res.Error = std::make_shared<InvokeResponse_Error>();
      (void)enc.encode(res);
      (void)enc.encode(Response{"Function.Invoke", 1, ""});
    });
  }
  for (auto& t : threads) t.join();
  // Every thread's bytes matching the first thread's shows that all encoders saw the same ids
  // whatever the scheduling.
  for (const auto& o : outs) EXPECT_EQ(hexes(o.writes), hexes(outs[0].writes));
  // Each thread encodes InvokeResponse first, so its family takes 65 to 68 and Response, encoded
  // afterwards, takes 69.
  EXPECT_EQ(registry.type_id(InvokeResponse::type()), 65);
  EXPECT_EQ(registry.type_id(Response::type()), 69);
}

TEST(TypeRegistryProcess, IdsAreSharedAcrossThreads) {
  // Each thread asks for the process's registry anew: a type keeps the id it
  // was given first, and another type never gets that id again.
  std::int64_t ping = 0, pong = 0, ping_again = 0;
  // Each join finishes one call before the next starts; the test checks only how the ids relate,
  // since other code in the process may already have registered these types.
  std::thread([&] { ping = TypeRegistry::instance().type_id(PingRequest::type()); }).join();
  std::thread([&] { pong = TypeRegistry::instance().type_id(PingResponse::type()); }).join();
  std::thread([&] { ping_again = TypeRegistry::instance().type_id(PingRequest::type()); }).join();
  EXPECT_NE(ping, pong);
  EXPECT_EQ(ping_again, ping);
}

}  // namespace
}  // namespace fnsvc

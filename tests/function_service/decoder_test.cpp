/*
 * Tests RecordDecoder on a stream of count-prefixed messages that hold type definitions and
 * values. It first builds the peer's bytes here by the wire rules, independently of RecordEncoder,
 * and then runs round trips through the encoder. Received definitions stay with the decoder and
 * are matched to local records by field name, and a failed message is dropped while the stream
 * stays in step. Further tests use a reader that keeps answering "would block" to show that an
 * interrupted decode resumes. They also use a fake MessageRoom to show that large messages ask for
 * memory, wait, or are thrown away, and always give the memory back.
 */
#include "function_service/record_decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "function_service/record_encoder.h"
#include "function_service/runtime_records.h"
#include "wire_test_support.h"

namespace fnsvc {
namespace {

using testing::frame;
using testing::hx;
using testing::StringReader;

// ---- a peer's messages, written by the rules here rather than by the encoder ----

std::string num(std::uint64_t v) {
  // Values below 0x80 take one byte. Larger ones are their big-endian bytes without leading zeros,
  // after a byte that holds the negated byte count: 300 gives FE 01 2C, since 256 - 2 = 0xFE.
  if (v < 0x80) return std::string(1, static_cast<char>(v));
  std::string be;
  while (v > 0) {
    be.insert(be.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  }
  return std::string(1, static_cast<char>(256 - be.size())) + be;
}
// Folds the sign into the low bit: v ≥ 0 becomes 2v and v < 0 becomes 2|v| - 1. So 7 gives 0E, -5
// gives 09, 65 gives 130 (FF 82) and -65 gives 129 (FF 81).
std::string snum(std::int64_t v) {
  return num(v < 0 ? 2 * static_cast<std::uint64_t>(-v) - 1 : 2 * static_cast<std::uint64_t>(v));
}
// Counted text: the byte count in num form, then the bytes themselves.
std::string text(std::string_view s) {
  return num(s.size()) + std::string(s);
}

// The part shared by every definition kind. An empty name sends 02 in place of 01, the counted
// name and the 01 after it, so no name goes out; then the id and a closing 00.
std::string common(std::string_view name, std::int64_t id) {
  return (name.empty() ? hx("02") : hx("01") + text(name) + hx("01")) + snum(id) + hx("00");
}

using Fields = std::initializer_list<std::pair<std::string_view, std::int64_t>>;

// Definitions go out under the negated id and values, such as ping below, under the positive one.
// Fields, when present, follow as a count and one entry each, with the field's name written as in
// common and its type id written with snum.
std::string record_def(std::int64_t id, std::string_view name, Fields fields) {
  std::string c = snum(-id) + hx("03 01") + common(name, id);
  // An empty field list sends no field part at all, which RecordsWithoutFields relies on.
  if (fields.size() > 0) {
    c += hx("01") + num(fields.size());
    for (const auto& [n, t] : fields) {
      c += (n.empty() ? hx("02") : hx("01") + text(n) + hx("01")) + snum(t) + hx("00");
    }
  }
  return frame(c + hx("00 00"));
}
// Refers to its element type by id; map_def also sends a key type id, and array_def a fixed
// length.
std::string list_def(std::int64_t id, std::int64_t elem) {
  return frame(snum(-id) + hx("02 01") + common("[]x", id) + hx("01") + snum(elem) + hx("00 00"));
}
std::string map_def(std::int64_t id, std::int64_t key, std::int64_t elem) {
  return frame(snum(-id) + hx("04 01") + common("map[x]y", id) + hx("01") + snum(key) + hx("01") +
               snum(elem) + hx("00 00"));
}
// The length sent here is checked in SkipsFieldsOfEveryKind: a received array with any other
// element count fails.
std::string array_def(std::int64_t id, std::int64_t elem, std::int64_t len) {
  return frame(snum(-id) + hx("01 01") + common("Pair2", id) + hx("01") + snum(elem) + hx("01") +
               snum(len) + hx("00 00"));
}
std::string custom_def(std::int64_t id) {
  return frame(snum(-id) + hx("05 01") + common("Opaque", id) + hx("00 00"));
}

// The peer's call header, as a peer that calls it "Request" and gives it id 65 sends it.
const std::string kRequestDef = hx(R"(2F FF 81 03 01 01 07 "Request" 01 FF 82 00 01 02 01 0D
    "ServiceMethod" 01 0C 00 01 03 "Seq" 01 06 00 00 00)");

// One connection's traffic as received: the call header's definition and value, then the
// argument's definitions, with nested Timestamp after the InvokeRequest that holds it, and the
// argument's value last.
TEST(RecordDecoder, ReceivingSideExample) {
  const std::string stream =
      kRequestDef + hx(R"(16 FF 82 01 0F "Function.Invoke" 01 07 00)") +
      hx(R"(43 FF 83 03 01 01 0D "InvokeRequest" 01 FF 84 00 01 03 01 07 "Payload" 01 0A 00
            01 09 "RequestId" 01 0C 00 01 08 "Deadline" 01 FF 86 00 00 00)") +
      hx(R"(2D FF 85 03 01 01 09 "Timestamp" 01 FF 86 00 01 02 01 07 "Seconds" 01 04 00
            01 05 "Nanos" 01 04 00 00 00)") +
      hx("13 FF 84 01 02 7B 7D 01 02 72 31 01 01 FC CA A7 E2 00 00 00");
  StringReader in(stream);
  RecordDecoder dec(in);

  Request req;
  ASSERT_FALSE(dec.decode(req));
  EXPECT_EQ(req.ServiceMethod, "Function.Invoke");
  EXPECT_EQ(req.Seq, 7u);

  InvokeRequest arg;
  ASSERT_FALSE(dec.decode(arg));
  EXPECT_EQ(arg.Payload, "{}");
  EXPECT_EQ(arg.RequestId, "r1");
  EXPECT_EQ(arg.Deadline.Seconds, 1'700'000'000);
  EXPECT_EQ(arg.Deadline.Nanos, 0);
  // Fields that the peer never defined keep their defaults.
  EXPECT_EQ(arg.XAmznTraceId, "");
  EXPECT_EQ(arg.InvokedFunctionArn, "");
  EXPECT_EQ(arg.CognitoIdentityId, "");
  EXPECT_EQ(arg.CognitoIdentityPoolId, "");
  EXPECT_EQ(arg.ClientContext, "");

  // After the last message, the clean end of the stream comes back as an error that is_eof
  // recognises.
  EXPECT_TRUE(is_eof(dec.decode(req)));
}

// The peer gives its record another name, lists fields in its own order and puts Nanos before
// Seconds in the nested record. Matching is by field name only, so every local field is still
// filled.
TEST(RecordDecoder, MatchesEveryInvokeRequestFieldByNameInAnyOrder) {
  const std::string stream =
      record_def(66, "Args",
                 {{"ClientContext", 5},
                  {"CognitoIdentityPoolId", 6},
                  {"CognitoIdentityId", 6},
                  {"InvokedFunctionArn", 6},
                  {"Deadline", 67},
                  {"XAmznTraceId", 6},
                  {"RequestId", 6},
                  {"Payload", 5}}) +
      record_def(67, "T", {{"Nanos", 2}, {"Seconds", 2}}) +
      frame(hx(R"(FF 84 01 01 "c" 01 01 "p" 01 01 "i" 01 01 "a" 01 01 03 01 04 00
                  01 01 "t" 01 01 "r" 01 01 "y" 00)"));
  StringReader in(stream);
  RecordDecoder dec(in);
  InvokeRequest arg;
  ASSERT_FALSE(dec.decode(arg));
  EXPECT_EQ(arg.ClientContext, "c");
  EXPECT_EQ(arg.CognitoIdentityPoolId, "p");
  EXPECT_EQ(arg.CognitoIdentityId, "i");
  EXPECT_EQ(arg.InvokedFunctionArn, "a");
  EXPECT_EQ(arg.Deadline.Nanos, -2);
  EXPECT_EQ(arg.Deadline.Seconds, 2);
  EXPECT_EQ(arg.XAmznTraceId, "t");
  EXPECT_EQ(arg.RequestId, "r");
  EXPECT_EQ(arg.Payload, "y");
}

// Selects the decode call that decode_until_failure repeats for a case.
enum class Target { request, skip, frame, error };

struct FailureCase {
  const char* name;
  std::string stream;
  Target target;
  const char* text;
};

// Repeats the call up to ten times and returns the first error, so a case may put definitions and
// good values before the failing message. An empty error means all ten calls succeeded.
core::Error decode_until_failure(RecordDecoder& dec, Target target) {
  for (int i = 0; i < 10; ++i) {
    core::Error e;
    switch (target) {
      case Target::request: {
        Request r;
        e = dec.decode(r);
        break;
      }
      case Target::skip:
        e = dec.skip();
        break;
      case Target::frame: {
        InvokeResponse_Error_StackFrame f;
        e = dec.decode(f);
        break;
      }
      case Target::error: {
        InvokeResponse_Error f;
        e = dec.decode(f);
        break;
      }
    }
    if (e) return e;
  }
  return {};
}

// Each case gets a fresh reader and decoder, so no definitions carry over, and it must fail with
// exactly the given text. Cases to note: id 63 is refused with the duplicate-type text while 64 is
// accepted, a zero-length message ends as a clean EOF does, and a field name matches only with the
// same letter case.
TEST(RecordDecoder, Failures) {
  const std::string hdr = kRequestDef;
  const FailureCase cases[] = {
      {"clean end", "", Target::request, "EOF"},
      {"count first byte 80", hx("80 00"), Target::request,
       "wire: encoded unsigned integer out of range"},
      {"count first byte F7", hx("F7 00"), Target::request,
       "wire: encoded unsigned integer out of range"},
      {"count 2^33", hx("FB 02 00 00 00 00 00"), Target::request, "invalid message length"},
      {"end inside count", hx("FE 01"), Target::request, "unexpected EOF"},
      {"end inside content", hx("05 FF 82 01"), Target::request, "unexpected EOF"},
      {"end of a longer message", hx("FB 01 FF FF FF FF 01 02"), Target::request, "unexpected EOF"},
      {"empty message", hx("00"), Target::request, "EOF"},
      {"value due at end of message", hdr + frame(hx("FF 82 01")), Target::request, "EOF"},
      {"duplicate type", hdr + hdr, Target::request, "wire: duplicate type received"},
      {"id below 64", record_def(63, "Low", {{"A", 6}}), Target::request,
       "wire: duplicate type received"},
      {"id 64 is allowed", record_def(64, "Low", {{"A", 6}}) + frame(hx("FF 80 00")),
       Target::request, "wire: type mismatch: no fields matched compiling decoder for Request"},
      {"definition followed by more", frame(kRequestDef.substr(1) + hx("00")), Target::request,
       "extra data in buffer"},
      {"definition of no kind", frame(hx("FF 81 00")), Target::request,
       "wire: type definition must hold exactly one kind"},
      {"unknown type id", frame(hx("FF 8C 00")), Target::request,
       "wire: unknown type id or corrupted data"},
      {"unknown type id, skipped", frame(hx("FF 8C 00")), Target::skip,
       "wire: unknown type id or corrupted data"},
      {"type id out of range", frame(hx("F8 FF FF FF FF FF FF FF FF")), Target::request,
       "wire: type id out of range"},
      {"not a record", frame(hx("0C 01")), Target::request,
       "wire: type mismatch: want record type function.Request, received type id 6 is not a "
       "record"},
      {"signed Seq",
       record_def(65, "Request", {{"ServiceMethod", 6}, {"Seq", 2}}) + frame(hx("FF 82 02 02 00")),
       Target::request, "wire: wrong type (uint64) for received field Request.Seq"},
      {"no fields matched", record_def(65, "Hdr", {{"Other", 6}}) + frame(hx("FF 82 01 01 61 00")),
       Target::request, "wire: type mismatch: no fields matched compiling decoder for Request"},
      {"lower-case name never matches",
       record_def(65, "Hdr", {{"seq", 3}}) + frame(hx("FF 82 01 01 00")), Target::request,
       "wire: type mismatch: no fields matched compiling decoder for Request"},
      {"empty field name", record_def(65, "Hdr", {{"", 6}}) + frame(hx("FF 82 00")),
       Target::request, "wire: empty name for remote field of type Hdr"},
      {"negative delta", hdr + frame(hx("FF 82 F8 80 00 00 00 00 00 00 00 00")), Target::request,
       "wire: decode: corrupted data: negative delta"},
      {"field number out of bounds", hdr + frame(hx("FF 82 03 00")), Target::request,
       "wire: bad data: field numbers out of bounds"},
      {"field number out of bounds, skipped", hdr + frame(hx("FF 82 03 00")), Target::skip,
       "wire: bad data: field numbers out of bounds"},
      {"text longer than message", hdr + frame(hx("FF 82 01 05 61 62")), Target::request,
       "wire: bad length for string value: 5 bytes, 2 left"},
      {"number longer than message", hdr + frame(hx("FF 82 02 FE 01")), Target::request,
       "wire: bad length for uint64 value: 2 bytes announced, 1 left"},
      {"bad number in a value", hdr + frame(hx("FF 82 02 80")), Target::request,
       "wire: encoded unsigned integer out of range"},
      {"int32 out of range",
       record_def(65, "F", {{"Line", 2}}) + frame(hx("FF 82 01 FB 02 00 00 00 00 00")),
       Target::frame, "wire: value for \"Line\" out of range"},
      {"boolean neither 0 nor 1",
       record_def(65, "E", {{"ShouldExit", 1}}) + frame(hx("FF 82 01 02 00")), Target::error,
       "wire: invalid boolean value for \"ShouldExit\""},
      {"list of records for a basic field",
       record_def(65, "E", {{"Message", 66}}) + list_def(66, 6) + frame(hx("FF 82 00")),
       Target::error, "wire: wrong type (string) for received field E.Message"},
      {"list elements that are not records",
       record_def(65, "E", {{"StackTrace", 66}}) + list_def(66, 6) +
           frame(hx(R"(FF 82 01 01 01 "a" 00)")),
       Target::error,
       "wire: type mismatch: want record type function.InvokeResponse_Error_StackFrame, "
       "received type id 6 is not a record"},
      {"list longer than message",
       record_def(65, "Hdr", {{"ServiceMethod", 6}, {"L", 66}}) + list_def(66, 2) +
           frame(hx("FF 82 02 10")),
       Target::request, "wire: list too long: 16 elements, 0 bytes left"},
      {"value nested too deeply",
       record_def(65, "Loop", {{"Next", 65}}) + frame(hx("FF 82") + std::string(300, '\x01')),
       Target::skip, "wire: value nested too deeply"},
  };
  for (const auto& c : cases) {
    StringReader in(c.stream, 3);
    RecordDecoder dec(in);
    EXPECT_EQ(decode_until_failure(dec, c.target).text(), c.text) << c.name;
  }
}

TEST(RecordDecoder, NestedRecordNeedsARecordDefinition) {
  // The peer's Deadline is text: matched by name, refused when its value comes.
  const std::string stream =
      record_def(65, "InvokeRequest", {{"Deadline", 6}}) + frame(hx("FF 82 01 01 61 00"));
  StringReader in(stream);
  RecordDecoder dec(in);
  InvokeRequest arg;
  EXPECT_EQ(dec.decode(arg).text(),
            "wire: type mismatch: want record type function.InvokeRequest_Timestamp, received type "
            "id 6 is not a record");
}

TEST(RecordDecoder, MessageBoundaries) {
  const std::string stream = kRequestDef + frame(hx("FF 82 01 01 61")) +  // no terminator
                             frame(hx("FF 82 01 01 62 00 AA BB")) +       // bytes after the value
                             frame(hx("FF 82 05 01 61 00")) +             // fails
                             frame(hx("FF 82 01 01 63 01 09 00"));
  StringReader in(stream, 5);
  RecordDecoder dec(in);
  Request r;
  // A value without its closing 00 still decodes, and in the next message the bytes after the
  // value's end are ignored.
  ASSERT_FALSE(dec.decode(r));
  EXPECT_EQ(r.ServiceMethod, "a");
  ASSERT_FALSE(dec.decode(r));
  EXPECT_EQ(r.ServiceMethod, "b");
  EXPECT_EQ(dec.decode(r).text(), "wire: bad data: field numbers out of bounds");
  // The rest of the failed message is dropped; the definitions stay.
  Request next;
  ASSERT_FALSE(dec.decode(next));
  EXPECT_EQ(next.ServiceMethod, "c");
  EXPECT_EQ(next.Seq, 9u);
  EXPECT_TRUE(is_eof(dec.decode(next)));
}

TEST(RecordDecoder, RecordsWithoutFields) {
  // A local record without fields accepts any record.
  {
    StringReader in(kRequestDef + hx(R"(16 FF 82 01 0F "Function.Invoke" 01 07 00)"));
    RecordDecoder dec(in);
    PingRequest ping;
    EXPECT_FALSE(dec.decode(ping));
  }
  // A received record without fields leaves every local field as it was.
  {
    StringReader in(record_def(65, "Empty", {}) + frame(hx("FF 82 00")));
    RecordDecoder dec(in);
    Request r;
    ASSERT_FALSE(dec.decode(r));
    EXPECT_EQ(r.ServiceMethod, "");
    EXPECT_EQ(r.Seq, 0u);
  }
}

// A peer's InvokeRequest with one field of every kind that the local record lacks.
std::string rich_request_defs() {
  // Ids 67 to 72 are defined after id 66 names them. Stamp puts a text field, Extra, between the
  // two fields that the local Timestamp knows.
  return record_def(66, "InvokeRequest",
                    {{"Flag", 1},
                     {"Count", 2},
                     {"Size", 3},
                     {"Ratio", 4},
                     {"Cplx", 7},
                     {"Blob", 5},
                     {"Note", 6},
                     {"Inner", 67},
                     {"Frames", 68},
                     {"Tags", 69},
                     {"Pair", 70},
                     {"Opaque", 71},
                     {"RequestId", 6},
                     {"Payload", 5},
                     {"Deadline", 72}}) +
         record_def(67, "Inner", {{"A", 6}, {"B", 2}}) + list_def(68, 67) + map_def(69, 6, 2) +
         array_def(70, 2, 2) + custom_def(71) +
         record_def(72, "Stamp", {{"Seconds", 2}, {"Extra", 6}, {"Nanos", 2}});
}

// pair is the Pair field's raw bytes, so a case can send an array whose count differs from its
// definition.
std::string rich_request_value(std::string_view pair) {
  return frame(hx("FF 84") +                                        // id 66
               hx("01 01") +                                        // Flag
               hx("01 09") +                                        // Count -5
               hx("01 FE 01 2C") +                                  // Size 300
               hx("01 FE F0 3F") +                                  // Ratio 1.0
               hx("01 40 FE F0 3F") +                               // Cplx
               hx(R"(01 03 "abc")") +                               // Blob
               hx(R"(01 02 "hi")") +                                // Note
               hx(R"(01 01 01 "a" 01 04 00)") +                     // Inner
               hx(R"(01 02 01 01 "x" 00 02 06 00)") +               // Frames: two records
               hx(R"(01 02 01 "k" 02 01 "j" 04)") +                 // Tags: two pairs
               hx("01") + hx(pair) +                                // Pair
               hx("01 03 AA BB CC") +                               // Opaque
               hx(R"(01 02 "r1")") +                                // RequestId
               hx(R"(01 02 "{}")") +                                // Payload
               hx(R"(01 01 FC CA A7 E2 00 01 02 "zz" 01 0E 00)") +  // Deadline
               hx("00"));
}

// The first value decodes with every unknown field skipped, the second is skipped whole by skip(),
// and the third sends three Pair elements against the defined length of 2.
TEST(RecordDecoder, SkipsFieldsOfEveryKind) {
  StringReader in(rich_request_defs() + rich_request_value("02 02 04") +
                  rich_request_value("02 02 04") + rich_request_value("03 02 04 06"));
  RecordDecoder dec(in);
  InvokeRequest arg;
  ASSERT_FALSE(dec.decode(arg));
  EXPECT_EQ(arg.RequestId, "r1");
  EXPECT_EQ(arg.Payload, "{}");
  EXPECT_EQ(arg.Deadline.Seconds, 1'700'000'000);
  // 7 arrives as snum's 0E, after Extra is skipped in between.
  EXPECT_EQ(arg.Deadline.Nanos, 7);
  EXPECT_EQ(arg.XAmznTraceId, "");

  EXPECT_FALSE(dec.skip());
  // An array's count must equal the length in its definition.
  EXPECT_EQ(dec.skip().text(),
            "wire: array length mismatch for Pair2: 3 elements received, length 2");
}

TEST(RecordDecoder, LengthThatTheStreamNeverBacks) {
  // 4 GB announced, three bytes sent.
  StringReader in(hx("FB 01 00 00 00 00 01 02 03"));
  RecordDecoder dec(in);
  Request r;
  EXPECT_EQ(dec.decode(r).text(), "unexpected EOF");
  // The decoder must not size its reads by the announced 4 GB: the largest read asked of the
  // reader stays within 1 MiB.
  EXPECT_LE(in.largest_request, std::size_t{1} << 20);
}

// A record definition of `entries` field entries that are all empty (one byte each).
std::string empty_entries_def(std::int64_t id, std::size_t entries) {
  // Each empty entry is a single 00 byte, so the definition is cheap to send but costly to keep.
  // The memory bound is tested against that gap.
  return frame(snum(-id) + hx("03 01") + common("Wide", id) + hx("01") + num(entries) +
               std::string(entries, '\0') + hx("00 00"));
}

TEST(RecordDecoder, DefinitionsAreBoundedInMemory) {
  const std::string too_big = "wire: type definitions take more memory than a connection may use";
  // A value of id 65 (FF 82 from snum), which kRequestDef defines as Request.
  const std::string ping = frame(snum(65) + hx("00"));
  struct Case {
    const char* name;
    std::string defs;
    bool accepted;
  };
  // A small one is fine; so is one of many empty entries, up to 16 bytes of
  // memory per byte sent. Each is kept for the connection's life, so four of
  // 64 Ki empty entries (1 MiB kept each) reach the connection's 4 MiB.
  std::string many;
  // Ids 70 to 73, each a 64 Ki-entry definition: at up to 16 bytes per entry, 4 × 1 MiB = 4 MiB
  // kept.
  for (std::int64_t id = 70; id < 74; ++id) many += empty_entries_def(id, 64 * 1024);
  // 4 Mi entries would keep up to 64 MiB and the 5 MB name alone is over 4 MiB, so both fail,
  // while a single 64 Ki case keeps 1 MiB and passes.
  const Case cases[] = {
      {"small", record_def(70, "Small", {{"A", 2}, {"B", 6}}), true},
      {"64 Ki empty entries", empty_entries_def(70, 64 * 1024), true},
      {"4 Mi empty entries", empty_entries_def(70, 4 * 1024 * 1024), false},
      {"a name of 5 MB",
       frame(snum(-70) + hx("03 01 01") + text(std::string(5 << 20, 'n')) + hx("01") + snum(70) +
             hx("00 00 00")),
       false},
      {"four of 64 Ki empty entries", many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request is defined after the tested definitions, so a passing case shows that they were kept
    // and that the next message still decodes.
    StringReader in(c.defs + kRequestDef + ping);
    RecordDecoder dec(in);
    Request r;
    auto e = dec.decode(r);
    if (c.accepted) {
      EXPECT_FALSE(e) << e.text();
    } else {
      EXPECT_EQ(e.text(), too_big);
    }
  }
}

TEST(RecordDecoder, ReaderErrorIsReturnedUnchanged) {
  StringReader in(kRequestDef.substr(0, 10), 4);
  in.failure_at_end = core::make_error("read: connection reset by peer", "OpError");
  RecordDecoder dec(in);
  Request r;
  // The reader's own failure comes back as that same error, not as "unexpected EOF", even though
  // the stream stops inside a definition.
  EXPECT_EQ(dec.decode(r), in.failure_at_end);
}

// ---- both directions ----

class RoundTrip : public ::testing::TestWithParam<std::size_t> {
 protected:
  TypeRegistry registry;
  testing::RecordingWriter out;
  // Each test encodes into out and then replays all of it once per ReadPieces value.
  RecordEncoder enc{out, registry};
};

TEST_P(RoundTrip, InvokeRequest) {
  InvokeRequest a;
  // About 10 MB with a NUL inside shows that large binary payloads survive; the small second value
  // shows that the stream continues after it.
  a.Payload = std::string(10'500'000, 'p');
  a.Payload[12345] = '\0';
  a.RequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  a.XAmznTraceId = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419;Sampled=1";
  // A negative Nanos exercises signed numbers inside the nested record.
  a.Deadline = {1'700'000'000, -5};
  a.InvokedFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:f";
  a.CognitoIdentityId = "id";
  a.CognitoIdentityPoolId = "pool";
  a.ClientContext = R"({"Client":{}})";
  ASSERT_FALSE(enc.encode(a));
  InvokeRequest small;
  small.RequestId = "second";
  ASSERT_FALSE(enc.encode(small));

  StringReader in(out.all(), GetParam());
  RecordDecoder dec(in);
  InvokeRequest b;
  ASSERT_FALSE(dec.decode(b));
  EXPECT_EQ(b.Payload, a.Payload);
  EXPECT_EQ(b.RequestId, a.RequestId);
  EXPECT_EQ(b.XAmznTraceId, a.XAmznTraceId);
  EXPECT_EQ(b.Deadline.Seconds, a.Deadline.Seconds);
  EXPECT_EQ(b.Deadline.Nanos, a.Deadline.Nanos);
  EXPECT_EQ(b.InvokedFunctionArn, a.InvokedFunctionArn);
  EXPECT_EQ(b.CognitoIdentityId, a.CognitoIdentityId);
  EXPECT_EQ(b.CognitoIdentityPoolId, a.CognitoIdentityPoolId);
  EXPECT_EQ(b.ClientContext, a.ClientContext);
  InvokeRequest c;
  ASSERT_FALSE(dec.decode(c));
  EXPECT_EQ(c.RequestId, "second");
  EXPECT_TRUE(is_eof(dec.decode(c)));
}

TEST_P(RoundTrip, InvokeResponseWithFrames) {
  InvokeResponse a;
  a.Error = std::make_shared<InvokeResponse_Error>();
  a.Error->Message = "boom";
  a.Error->Type = "Fault";
  a.Error->ShouldExit = true;
  // Odd frames carry a path and even ones an empty path, and lines start at -3. That covers empty
  // text and negative numbers inside list elements.
  for (int i = 0; i < 32; ++i) {
    a.Error->StackTrace.push_back(std::make_shared<InvokeResponse_Error_StackFrame>(
        InvokeResponse_Error_StackFrame{i % 2 ? "src/x.cc" : "", i - 3, "fn" + std::to_string(i)}));
  }
  ASSERT_FALSE(enc.encode(a));

  StringReader in(out.all(), GetParam());
  RecordDecoder dec(in);
  InvokeResponse b;
  ASSERT_FALSE(dec.decode(b));
  // Payload was never set and comes back empty.
  EXPECT_EQ(b.Payload, "");
  ASSERT_TRUE(b.Error);
  EXPECT_EQ(b.Error->Message, "boom");
  EXPECT_EQ(b.Error->Type, "Fault");
  EXPECT_TRUE(b.Error->ShouldExit);
  ASSERT_EQ(b.Error->StackTrace.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(b.Error->StackTrace[i]);
    EXPECT_EQ(b.Error->StackTrace[i]->Path, a.Error->StackTrace[i]->Path);
    EXPECT_EQ(b.Error->StackTrace[i]->Line, a.Error->StackTrace[i]->Line);
    EXPECT_EQ(b.Error->StackTrace[i]->Label, a.Error->StackTrace[i]->Label);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadPieces, RoundTrip, ::testing::Values(1, 7, 4096, 1 << 20));

// After one value is decoded, message_buffered tells whether the next message is already whole in
// the buffer. A count that can only fail counts as whole, because its decode fails without more
// bytes.
TEST(RecordDecoder, TellsWhetherTheNextMessageIsBufferedWhole) {
  const struct {
    const char* tail;
    bool whole;
  } cases[] = {
      {"", false},
      {"03 FF 82", false},                 // content cut short
      {"03 FF 82 00", true},               // whole
      {"FE 01", false},                    // count cut short
      {"80", true},                        // a count that fails: its failure is here
      {"FB 02 00 00 00 00", true},         // too long to be valid
      {"FE 01 00 FF 82 01 01 61", false},  // 256 bytes announced, few here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // Each tail follows a good value, so the answer is about the tail alone.
    StringReader in(kRequestDef + frame(hx("FF 82 00")) + hx(c.tail));
    RecordDecoder dec(in);
    Request r;
    ASSERT_FALSE(dec.decode(r));
    EXPECT_EQ(dec.message_buffered(), c.whole);
  }
}

// ---- reading without waiting ----

// Serves fixed bytes in pieces, with "nothing yet" before each piece, the way
// a socket that does not wait does between a peer's sends.
class TrickleReader final : public ByteReader {
 public:
  // `ends`: the stream ends after the bytes; else nothing more ever comes.
  TrickleReader(std::string data, std::size_t piece, bool ends = true)
      : data_(std::move(data)), piece_(piece), ends_(ends) {}
  // dry_ flips on every call, so every other call answers would-block before handing out up to
  // piece bytes; with piece 3 the calls give block, 3 bytes, block, 3 bytes, and so on. Once the
  // data is spent and ends is false, every call blocks; with ends true, every second call returns
  // 0 bytes.
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    dry_ = !dry_;
    if (dry_ || (!ends_ && pos_ == data_.size())) {
      return core::fail<std::size_t>(would_block_error());
    }
    // The smallest of the request, the piece and what is left; 0 once the data is spent.
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return {k, {}};
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool ends_;
  bool dry_ = false;
};

// Decodes into `target`, calling again after each "nothing yet"; the count of those.
template <class T>
core::Error decode_resuming(RecordDecoder& dec, T& target, int& stops) {
  // Calls again after each would-block and returns only on success or another error; stops counts
  // the pauses.
  for (;;) {
    core::Error e = dec.decode(target);
    if (!is_would_block(e)) return e;
    ++stops;
  }
}

class Resuming : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Resuming, ADecodeStoppedForBytesGoesOnWhereItStopped) {
  // Definitions and values of every size class: in the read-ahead and beyond it.
  TypeRegistry registry;
  testing::RecordingWriter out;
  RecordEncoder enc(out, registry);
  Request req;
  req.ServiceMethod = "Function.Invoke";
  req.Seq = 9;
  InvokeRequest big;
  big.Payload = std::string(300'000, 'p');
  big.RequestId = "big";
  big.Deadline = {1'700'000'000, 5};
  InvokeRequest small;
  small.RequestId = "small";
  ASSERT_FALSE(enc.encode(req));
  ASSERT_FALSE(enc.encode(big));
  ASSERT_FALSE(enc.encode(small));

  // The same three values are read through pauses at every piece size, and each decode must go on
  // from where its bytes ran out.
  TrickleReader in(out.all(), GetParam());
  RecordDecoder dec(in);
  int stops = 0;
  Request r;
  ASSERT_FALSE(decode_resuming(dec, r, stops));
  EXPECT_EQ(r.ServiceMethod, "Function.Invoke");
  EXPECT_EQ(r.Seq, 9u);
  InvokeRequest a;
  ASSERT_FALSE(decode_resuming(dec, a, stops));
  EXPECT_EQ(a.Payload, big.Payload);
  EXPECT_EQ(a.RequestId, "big");
  EXPECT_EQ(a.Deadline.Seconds, 1'700'000'000);
  EXPECT_EQ(a.Deadline.Nanos, 5);
  InvokeRequest b;
  ASSERT_FALSE(decode_resuming(dec, b, stops));
  EXPECT_EQ(b.RequestId, "small");
  EXPECT_EQ(b.Payload, "");
  EXPECT_TRUE(is_eof(decode_resuming(dec, b, stops)));
  // Over the whole stream every piece size pauses more than three times, so resuming is really
  // exercised.
  EXPECT_GT(stops, 3);
}

INSTANTIATE_TEST_SUITE_P(ReadPieces, Resuming, ::testing::Values(1, 3, 100, 4096, 1 << 20));

// Answers as told and keeps count of what is taken and given back.
class FakeRoom final : public MessageRoom {
 public:
  // Records each request and the bytes already kept, and counts bytes as held only when it grants;
  // give subtracts, so held is 0 once every grant is given back.
  Answer take(std::size_t bytes, std::size_t kept) override {
    asked.push_back(bytes);
    last_kept = kept;
    if (answer == Answer::granted) held += bytes;
    return answer;
  }
  void give(std::size_t bytes) override { held -= bytes; }

  Answer answer = Answer::granted;
  std::vector<std::size_t> asked;
  std::size_t held = 0;
  std::size_t last_kept = 0;
};

TEST(RecordDecoder, MessagesBeyondTheReadAheadAskForRoom) {
  TypeRegistry registry;
  testing::RecordingWriter out;
  RecordEncoder enc(out, registry);
  InvokeRequest big;
  big.Payload = std::string(100'000, 'p');
  InvokeRequest small;
  small.RequestId = "after";
  ASSERT_FALSE(enc.encode(big));
  ASSERT_FALSE(enc.encode(small));
  ASSERT_FALSE(enc.encode(big));
  // The last write is the final large value; the failure message below names its size less four.
  const std::size_t value_bytes = out.writes[out.writes.size() - 1].size();

  StringReader in(out.all());
  RecordDecoder dec(in);
  FakeRoom room;
  dec.set_room(&room);
  InvokeRequest a;

  // Not yet: nothing of the message is read past its count; asked again later.
  room.answer = MessageRoom::Answer::later;
  // While room is refused for now, each decode returns the waiting error and the same message is
  // asked about again.
  EXPECT_TRUE(is_waiting_for_room(dec.decode(a)));
  EXPECT_TRUE(is_waiting_for_room(dec.decode(a)));
  room.answer = MessageRoom::Answer::granted;
  ASSERT_FALSE(dec.decode(a));
  EXPECT_EQ(a.Payload, big.Payload);
  // Only the large value asked; definitions fit the read-ahead. Given back once decoded.
  ASSERT_EQ(room.asked.size(), 3u);
  EXPECT_GT(room.asked.back(), 100'000u);
  EXPECT_GT(room.last_kept, 0u);  // the definitions received so far
  EXPECT_EQ(room.held, 0u);

  InvokeRequest b;
  // The small message decodes between the two large ones with nothing left held.
  ASSERT_FALSE(dec.decode(b));
  EXPECT_EQ(b.RequestId, "after");

  // Never: read and thrown away; only this decode fails, the stream stays in step.
  room.answer = MessageRoom::Answer::never;
  InvokeRequest c;
  // The refused message is read and dropped, so the next decode reaches EOF; held stays 0 because
  // nothing was granted.
  EXPECT_EQ(dec.decode(c).text(), "wire: cannot obtain memory for a message of " +
                                      std::to_string(value_bytes - 4) + " bytes");
  EXPECT_EQ(c.Payload, "");
  EXPECT_TRUE(is_eof(dec.decode(c)));
  EXPECT_EQ(room.held, 0u);
}

TEST(RecordDecoder, AMessageCutShortGivesItsRoomBack) {
  TypeRegistry registry;
  testing::RecordingWriter out;
  RecordEncoder enc(out, registry);
  InvokeRequest big;
  big.Payload = std::string(100'000, 'p');
  ASSERT_FALSE(enc.encode(big));
  const std::string all = out.all();
  FakeRoom room;
  {
    // The stream stops ten bytes short, inside the large value and after its room was granted; the
    // failed decode must give that room back.
    StringReader in(all.substr(0, all.size() - 10));
    RecordDecoder dec(in);
    dec.set_room(&room);
    InvokeRequest a;
    EXPECT_EQ(dec.decode(a).text(), "unexpected EOF");
    EXPECT_EQ(room.held, 0u);
  }
  {
    // Still arriving when the connection ends.
    TrickleReader in(all.substr(0, all.size() - 10), 1 << 20, false);
    RecordDecoder dec(in);
    dec.set_room(&room);
    InvokeRequest a;
    // This reader never ends, so each decode stops in the middle of the message with the grant
    // still held.
    for (int i = 0; i < 8; ++i) (void)dec.decode(a);
    EXPECT_GT(room.held, 0u);
  }
  // Leaving the block destroys the decoder, and with it the room it still held is given back.
  EXPECT_EQ(room.held, 0u);
}

TEST(RecordDecoder, FieldMapsCountWithTheDefinitions) {
  // 100,000 fields named "F": the definition takes under half the connection's
  // bound, and so does one field map for it; a second map is one too many.
  std::string entries;
  // Every entry is a field named "F" with the same type, and 100,000 of them make a definition
  // within the bound.
  for (int i = 0; i < 100'000; ++i) entries += hx(R"(01 01 "F" 01 0C 00)");
  const std::string wide = frame(snum(-70) + hx("03 01") + common("Wide", 70) + hx("01") +
                                 num(100'000) + entries + hx("00 00")) +
                           frame(snum(70) + hx("00")) + frame(snum(70) + hx("00"));
  StringReader in(wide);
  RecordDecoder dec(in);
  PingRequest ping;
  // PingRequest has no fields, yet its decode still builds a field map for the wide definition;
  // Request's decode needs a second map, which crosses the bound.
  ASSERT_FALSE(dec.decode(ping));
  Request r;
  EXPECT_EQ(dec.decode(r).text(),
            "wire: type definitions take more memory than a connection may use");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// True when a message whose memory cannot be had is read and thrown away, its
// decode fails for want of memory, and the next message decodes. Runs in a
// child process, whose address space it limits.
bool memory_that_cannot_be_had_fails_only_that_message() {
  TypeRegistry registry;
  testing::RecordingWriter out;
  RecordEncoder enc(out, registry);
  InvokeRequest big;
  // 96 MiB, three times the 32 MiB of headroom allowed below, so the decoder cannot get memory for
  // this message.
  big.Payload = std::string(std::size_t{96} << 20, 'p');
  InvokeRequest small;
  small.RequestId = "after";
  if (enc.encode(big) || enc.encode(small)) return false;
  // The source value and the writer's records are released before the limit is worked out.
  big = InvokeRequest{};
  StringReader in(out.all());
  out.writes.clear();
  RecordDecoder dec(in);

  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t size_kib = 0;
  while (std::getline(status, line)) {
    // VmSize is the process's virtual size in kB; the last such line wins.
    if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoul(line.substr(7));
  }
  // The limit is that size in bytes plus 32 MiB: for example 200,000 kB gives 204,800,000 +
  // 33,554,432 bytes.
  const rlim_t limit = (size_kib << 10) + (std::size_t{32} << 20);
  const rlimit lowered{limit, limit};
  // With no VmSize line, or a refused setrlimit, the check returns false and the test fails
  // instead of running without a limit.
  if (size_kib == 0 || ::setrlimit(RLIMIT_AS, &lowered) != 0) return false;

  InvokeRequest a;
  const core::Error e = dec.decode(a);
  if (e.text().rfind("wire: cannot obtain memory for a message of ", 0) != 0) return false;
  InvokeRequest b;
  // The big decode must fail and leave a.Payload empty, and the small value after it must decode.
  return !dec.decode(b) && b.RequestId == "after" && a.Payload.empty();
}

TEST(RecordDecoderDeathTest, MemoryThatCannotBeHadFailsOnlyThatMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child passes its result out as exit code 0 or 1, so the address-space limit never touches
  // the parent test process.
  EXPECT_EXIT(::_exit(memory_that_cannot_be_had_fails_only_that_message() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace fnsvc

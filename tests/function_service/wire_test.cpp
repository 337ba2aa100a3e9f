/*
 * Checks the wire number forms against fixed byte strings: each value is appended, compared as
 * hex, parsed back, and the input view must be used up. Parse failures are checked for their texts
 * and for leaving the view untouched, along with the end-of-input and wire error kinds and the
 * message size limit.
 */
#include "function_service/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "wire_test_support.h"

namespace fnsvc {
namespace {

using testing::hx;
using testing::to_hex;

struct UintCase {
  std::uint64_t value;
  const char* bytes;
};

TEST(WireNumbers, UnsignedForms) {
  const UintCase cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "FF 80"},
      {130, "FF 82"},
      {256, "FE 01 00"},
      {300, "FE 01 2C"},
      {std::numeric_limits<std::uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_uint(out, c.value);
    EXPECT_EQ(to_hex(out), to_hex(hx(c.bytes))) << c.value;
    std::string_view in = out;
    auto r = parse_uint(in);
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.value, c.value);
    EXPECT_TRUE(in.empty());
  }
}

struct IntCase {
  std::int64_t value;
  const char* bytes;
};

TEST(WireNumbers, SignedForms) {
  const IntCase cases[] = {
      {0, "00"},
      {1, "02"},
      {-1, "01"},
      {6, "0C"},
      {65, "FF 82"},
      {-65, "FF 81"},
      {66, "FF 84"},
      {-66, "FF 83"},
      {1'700'000'000, "FC CA A7 E2 00"},
      {std::numeric_limits<std::int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_int(out, c.value);
    EXPECT_EQ(to_hex(out), to_hex(hx(c.bytes))) << c.value;
    std::string_view in = out;
    auto r = parse_int(in);
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.value, c.value);
  }
}

// Numbers written in more bytes than needed still parse, and each parse moves the view only past
// its own bytes, leaving the final byte.
TEST(WireNumbers, LongerFormsAreAccepted) {
  std::string bytes = hx("FF 05 FE 00 07 7F");
  std::string_view in = bytes;
  EXPECT_EQ(parse_uint(in).value, 5u);
  EXPECT_EQ(parse_uint(in).value, 7u);
  EXPECT_EQ(in.size(), 1u);
}

struct BadNumber {
  const char* bytes;
  const char* text;
};

// Empty input gives the EOF error, which is_eof recognises; a length that claims more bytes than
// remain names both counts in its text.
TEST(WireNumbers, BadNumbers) {
  const BadNumber cases[] = {
      {"", "EOF"},
      {"80", "wire: encoded unsigned integer out of range"},
      {"F7 01 02 03 04 05 06 07 08 09", "wire: encoded unsigned integer out of range"},
      {"F8 01 02", "wire: invalid unsigned integer length 8: exceeds input size 2"},
      {"FF", "wire: invalid unsigned integer length 1: exceeds input size 0"},
  };
  for (const auto& c : cases) {
    std::string bytes = hx(c.bytes);
    std::string_view in = bytes;
    auto r = parse_uint(in);
    EXPECT_EQ(r.error.text(), c.text) << c.bytes;
    EXPECT_EQ(in.size(), bytes.size()) << "nothing is consumed on failure";
  }
  std::string_view empty;
  EXPECT_TRUE(is_eof(parse_uint(empty).error));
}

// is_eof goes by the error's kind, not its text: a plain error reading "EOF" is not end of input.
TEST(WireErrors, KindsAndTexts) {
  EXPECT_EQ(eof_error().text(), "EOF");
  EXPECT_EQ(eof_error().type_name(), kEofTypeName);
  EXPECT_TRUE(is_eof(eof_error()));
  EXPECT_EQ(unexpected_eof_error().text(), "unexpected EOF");
  EXPECT_FALSE(is_eof(unexpected_eof_error()));
  EXPECT_FALSE(is_eof(core::make_error("EOF")));
  EXPECT_FALSE(is_eof(core::Error()));
  EXPECT_EQ(wire_error("x").text(), "wire: x");
  EXPECT_EQ(wire_error("x").type_name(), kWireErrorTypeName);
}

// The limit is exclusive: kMaxMessageContent itself is already too big.
TEST(WireErrors, MessageSizeLimit) {
  EXPECT_FALSE(check_message_size(kMaxMessageContent - 1));
  EXPECT_EQ(check_message_size(kMaxMessageContent).text(), "wire: encoder: message too big");
}

}  // namespace
}  // namespace fnsvc

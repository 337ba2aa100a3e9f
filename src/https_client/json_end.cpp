/*
 * Decides, one byte at a time as a response body arrives, when one complete JSON value has been
 * read. whole() feeds each byte of a new chunk to step(), which acts on the state held in expect_.
 * begin_value() picks the state for a value's first byte and pushes each '{' or '[' onto open_.
 * value_ended() then either finishes the read, when nothing is left open, or waits for a separator
 * or closer. A number has no closing byte of its own, so the byte that ends it is fed to step() a
 * second time, in the state that follows the number.
 */
#include "https_client/json_end.h"

#include "core/text.h"

namespace https {

namespace {

bool space(unsigned char c) {
  return core::is_json_space(static_cast<char>(c));
}
bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool hex(unsigned char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool JsonValueEnd::whole(std::string_view more) {
  for (char ch : more) {
    // Once done_ or broken_ is set, later bytes are ignored. broken_ is never cleared, so a body
    // that has broken the grammar never becomes whole.
    if (done_ || broken_) break;
    if (!step(static_cast<unsigned char>(ch))) broken_ = true;
  }
  return done_;
}

// With no container open, the top-level value is complete: in "[1]" the ']' pops the only entry
// and sets done_.
void JsonValueEnd::value_ended() {
  if (open_.empty()) {
    done_ = true;
  } else {
    expect_ = Expect::after_value;
  }
}

bool JsonValueEnd::begin_value(unsigned char c) {
  switch (c) {
    case '{':
      open_.push_back(true);
      expect_ = Expect::key_or_close;
      return true;
    case '[':
      open_.push_back(false);
      expect_ = Expect::value_or_close;
      return true;
    case '"':
      // Cleared so that the closing quote ends a value instead of waiting for a colon.
      in_key_ = false;
      expect_ = Expect::string;
      return true;
    case 't':
      // literal_rest_ holds the bytes still due after the first one: "rue" after 't'.
      literal_rest_ = "rue";
      expect_ = Expect::literal;
      return true;
    case 'f':
      literal_rest_ = "alse";
      expect_ = Expect::literal;
      return true;
    case 'n':
      literal_rest_ = "ull";
      expect_ = Expect::literal;
      return true;
    case '-':
      expect_ = Expect::minus;
      return true;
    case '0':
      expect_ = Expect::zero;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        expect_ = Expect::integer;
        return true;
      }
      return false;
  }
}

bool JsonValueEnd::step(unsigned char c) {
  switch (expect_) {
    case Expect::value:
      return space(c) || begin_value(c);
    case Expect::value_or_close:
      if (space(c)) return true;
      if (c == ']') {
        open_.pop_back();
        value_ended();
        return true;
      }
      return begin_value(c);
    case Expect::key_or_close:
      if (c == '}') {
        open_.pop_back();
        value_ended();
        return true;
      }
      // After '{' only a key or '}' may follow, but after ',' the key state accepts no '}', so
      // "{\"a\":1,}" breaks.
      [[fallthrough]];
    case Expect::key:
      if (space(c)) return true;
      if (c != '"') return false;
      in_key_ = true;
      expect_ = Expect::string;
      return true;
    case Expect::colon:
      if (space(c)) return true;
      if (c != ':') return false;
      expect_ = Expect::value;
      return true;
    case Expect::after_value:
      if (space(c)) return true;
      if (c == ',') {
        // After ',' an array waits for a plain value, not value_or_close, so "[1,]" breaks.
        expect_ = open_.back() ? Expect::key : Expect::value;
        return true;
      }
      if (c == (open_.back() ? '}' : ']')) {
        open_.pop_back();
        value_ended();
        return true;
      }
      return false;
    case Expect::string:
      if (c == '"') {
        if (in_key_) {
          expect_ = Expect::colon;
        } else {
          value_ended();
        }
        return true;
      }
      if (c == '\\') {
        expect_ = Expect::escape;
        return true;
      }
      // Bytes below 0x20 break the grammar. Bytes of 0x80 and above pass without UTF-8 checks.
      return c >= 0x20;
    case Expect::escape:
      if (c == 'u') {
        hex_left_ = 4;
        expect_ = Expect::hex;
        return true;
      }
      expect_ = Expect::string;
      return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
             c == 't';
    case Expect::hex:
      if (!hex(c)) return false;
      if (--hex_left_ == 0) expect_ = Expect::string;
      return true;
    case Expect::literal:
      if (c != static_cast<unsigned char>(literal_rest_.front())) return false;
      literal_rest_.remove_prefix(1);
      if (literal_rest_.empty()) value_ended();
      return true;
    case Expect::minus:
      if (c == '0') {
        expect_ = Expect::zero;
        return true;
      }
      if (c >= '1' && c <= '9') {
        expect_ = Expect::integer;
        return true;
      }
      return false;
    case Expect::integer:
      if (digit(c)) return true;
      [[fallthrough]];
    // A leading 0 takes no further digit. At top level "01" is whole after "0", because '1' ends
    // the number.
    case Expect::zero:
      if (c == '.') {
        expect_ = Expect::point;
        return true;
      }
      if (c == 'e' || c == 'E') {
        expect_ = Expect::exponent;
        return true;
      }
      break;  // the number has ended before this byte
    case Expect::point:
      if (!digit(c)) return false;
      expect_ = Expect::fraction;
      return true;
    case Expect::fraction:
      if (digit(c)) return true;
      if (c == 'e' || c == 'E') {
        expect_ = Expect::exponent;
        return true;
      }
      break;
    case Expect::exponent:
      if (c == '+' || c == '-') {
        expect_ = Expect::exponent_sign;
        return true;
      }
      [[fallthrough]];
    case Expect::exponent_sign:
      if (!digit(c)) return false;
      expect_ = Expect::exponent_digits;
      return true;
    case Expect::exponent_digits:
      if (digit(c)) return true;
      break;
  }
  // A number ended just before `c`, which belongs to what follows it.
  value_ended();
  // When done_ is set, the byte that ended the number is not examined, so top-level "12 " is whole
  // at the space. In "[12]" the ']' ends the number, and the second call, now in after_value,
  // closes the array. That second call never ends a number, so the recursion goes one level deep.
  return done_ || step(c);
}

// Each request gets a fresh state machine, starting with expect_ set to value and nothing open.
std::unique_ptr<BodyEnd> one_json_value() {
  return std::make_unique<JsonValueEnd>();
}

}  // namespace https

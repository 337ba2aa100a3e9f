// The end test for answers read as one JSON value.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "https_client/exchange.h"

namespace https {

// Follows the JSON grammar byte by byte as the body arrives and says
// "whole" once one complete value, with the white space before it, has been
// read. A body that breaks the grammar is never whole: it is read to its end
// and the reader reports what is wrong with it. A number standing alone is
// complete only when a byte that cannot continue it follows.
class JsonValueEnd final : public BodyEnd {
 public:
  bool whole(std::string_view more) override;

 private:
  enum class Expect : std::uint8_t {
    value,           // a value must begin
    value_or_close,  // just after '['
    key,             // after ',' in an object
    key_or_close,    // just after '{'
    colon,           // after a key
    after_value,     // after a value inside an object or array
    string,
    escape,
    hex,
    literal,
    minus,          // after '-': a digit must follow
    zero,           // a number's leading 0
    integer,        // digits after the first nonzero one
    point,          // after '.': a digit must follow
    fraction,       // digits after the point
    exponent,       // after 'e': a sign or a digit
    exponent_sign,  // after the exponent's sign: a digit
    exponent_digits,
  };

  // One byte; false when it breaks the grammar.
  bool step(unsigned char c);
  bool begin_value(unsigned char c);
  void value_ended();

  Expect expect_ = Expect::value;
  bool in_key_ = false;
  int hex_left_ = 0;
  std::string_view literal_rest_;
  // One entry per open container, innermost last: true for an object.
  std::vector<bool> open_;
  bool done_ = false;
  bool broken_ = false;
};

// Makes a JsonValueEnd: the end test of a request whose answer is read as
// one JSON value.
std::unique_ptr<BodyEnd> one_json_value();

}  // namespace https

// The fixed texts of the JSON decoder that reach the invoker: the syntax
// error's message parts, the type-mismatch message's parts, and the names of
// the two error kinds. Each is exact and stays byte for byte; the tests
// compare whole messages.
#pragma once

#include <string_view>

namespace records::json::texts {

// The error kinds, as the invoker sees them in an error record's type.
inline constexpr std::string_view kSyntaxErrorKind = "SyntaxError";
inline constexpr std::string_view kTypeMismatchKind = "UnmarshalTypeError";

// Syntax errors: kInvalidCharacter, the byte in single quotes, a blank and
// the context of the place where it stood; or kUnexpectedEnd.
inline constexpr std::string_view kInvalidCharacter = "invalid character ";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// The contexts.
inline constexpr std::string_view kBeginValue = "looking for beginning of value";
inline constexpr std::string_view kBeginKey = "looking for beginning of object key string";
inline constexpr std::string_view kAfterKey = "after object key";
inline constexpr std::string_view kAfterMember = "after object key:value pair";
inline constexpr std::string_view kAfterElement = "after array element";
inline constexpr std::string_view kAfterTop = "after top-level value";
inline constexpr std::string_view kInString = "in string literal";
inline constexpr std::string_view kInEscape = "in string escape code";
inline constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";
inline constexpr std::string_view kInNumber = "in numeric literal";
inline constexpr std::string_view kAfterPoint = "after decimal point in numeric literal";
inline constexpr std::string_view kInExponent = "in exponent of numeric literal";
// Inside a literal, at its second letter and on.
inline constexpr std::string_view kInTrue[] = {"in literal true (expecting 'r')",
                                               "in literal true (expecting 'u')",
                                               "in literal true (expecting 'e')"};
inline constexpr std::string_view kInFalse[] = {
    "in literal false (expecting 'a')", "in literal false (expecting 'l')",
    "in literal false (expecting 's')", "in literal false (expecting 'e')"};
inline constexpr std::string_view kInNull[] = {"in literal null (expecting 'u')",
                                               "in literal null (expecting 'l')",
                                               "in literal null (expecting 'l')"};

// Type mismatches: kMismatch, the value text, then kIntoField, the record's
// name, a point, the key, kOfType and the field's type name; or, for the
// whole text, kIntoValue and the record's name.
inline constexpr std::string_view kMismatch = "json: cannot unmarshal ";
inline constexpr std::string_view kIntoField = " into field ";
inline constexpr std::string_view kOfType = " of type ";
inline constexpr std::string_view kIntoValue = " into value of type ";

// Value texts: the kind of JSON value met ("number " is followed by the
// literal where an integer was due).
inline constexpr std::string_view kStringValue = "string";
inline constexpr std::string_view kNumberValue = "number";
inline constexpr std::string_view kBoolValue = "bool";
inline constexpr std::string_view kObjectValue = "object";
inline constexpr std::string_view kArrayValue = "array";

// Type names of the field kinds; a nested record's is the record's name.
inline constexpr std::string_view kTextType = "string";
inline constexpr std::string_view kIntegerType = "int64";
inline constexpr std::string_view kTextMapType = "string map";
inline constexpr std::string_view kTextOrNumberType = "string or number";

}  // namespace records::json::texts

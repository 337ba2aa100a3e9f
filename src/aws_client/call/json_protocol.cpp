/*
 * Builds the StartExecution request body and turns the JSON answers into the caller's answer
 * record or an error value. The body is written field by field through append_body_string, and
 * request_id takes the first non-empty of two headers. Both decoders first let a failed body read
 * pass when the body still holds one whole JSON value, then decode through a static field table. A
 * success answer's startDate stays raw until decoding ends and goes to parse_epoch_seconds or
 * parse_utc_text by its JSON kind. An error answer's code loses everything up to '#'; for modelled
 * codes, members_of and modelled_message read the message again from the raw body.
 */
#include "aws_client/call/json_protocol.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "core/text.h"
#include "records/json.h"
#include "records/scan.h"

namespace aws {

namespace json = records::json;

void append_body_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cast to unsigned char keeps bytes 0x80 and above in the run unchanged instead of
    // treating them as negative control bytes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    // The run restarts after the escaped byte, so that byte is never copied raw as well.
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  // The tail after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.substr(run));
  out.push_back('"');
}

std::string start_execution_body(const StartExecutionInput& in) {
  std::string out;
  // This is only a capacity guess, with a quarter extra for escapes in input. A wrong guess
  // changes allocation, not the body.
  out.reserve(32 + (in.input ? in.input->size() + in.input->size() / 4 : 0) +
              (in.name ? in.name->size() : 0) +
              (in.stateMachineArn ? in.stateMachineArn->size() : 0));
  out.push_back('{');
  auto field = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    // Size above 1 means a field already follows the '{', so commas go only between fields. With
    // only name present the body is {"name":"x"}.
    if (out.size() > 1) out.push_back(',');
    append_body_string(out, key);
    out.push_back(':');
    append_body_string(out, *value);
  };
  field("input", in.input);
  field("name", in.name);
  field("stateMachineArn", in.stateMachineArn);
  out.push_back('}');
  return out;
}

std::string request_id(const https::Headers& headers) {
  // An empty value counts as missing, so the second name is tried next.
  for (std::string_view name : {"X-Amzn-Requestid", "X-Amz-Request-Id"}) {
    if (auto v = https::find_header(headers, name); v && !v->empty()) return std::string(*v);
  }
  return {};
}

namespace {

core::Error date_error(std::string message) {
  return core::make_error(std::move(message), texts::kTimeParseErrorKind);
}

bool digits(std::string_view s) {
  // Empty is rejected, so a missing date or time part fails the format check.
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers pass only strings that digits accepted, of at most four characters, so the sum cannot
// overflow.
int number(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

// Whether a body whose reading failed still holds one whole value: the
// decoder reading it as a stream would have stopped there without meeting
// the failure. A number at the very end might have gone on.
bool holds_whole_value(std::string_view body) {
  const auto scanned = json::detail::scan(body, true);
  // An end of 0 means no value was found at all.
  if (scanned.error || scanned.end == 0) return false;
  const char last = body[scanned.end - 1];
  // A trailing digit may have been cut mid-number. A cut "1234" that reads as "123" is rejected,
  // while "{}" passes.
  return !(last >= '0' && last <= '9');
}

struct AnswerWire {
  std::optional<std::string> executionArn;
  json::RawValue startDate;
};

// The table is built once on first use. startDate is kept raw so that its kind picks the parser
// afterwards.
const json::Record<AnswerWire>& answer_table() {
  static const json::Record<AnswerWire> table(
      "StartExecutionOutput", {json::field<&AnswerWire::executionArn>("executionArn"),
                               json::field<&AnswerWire::startDate>("startDate", "Time")});
  return table;
}

struct ErrorWire {
  std::optional<std::string> type;
  std::optional<std::string> message;
};

const json::Record<ErrorWire>& error_table() {
  static const json::Record<ErrorWire> table(
      "jsonErrorResponse",
      {json::field<&ErrorWire::type>("__type"), json::field<&ErrorWire::message>("message")});
  return table;
}

// One string in JSON form (quotes included) as its text, by the decoder's
// own unescaping.
std::string unescaped(std::string_view quoted) {
  struct One {
    std::optional<std::string> v;
  };
  static const json::Record<One> table("string", {json::field<&One::v>("v")});
  One one;
  const std::string wrapped = "{\"v\":" + std::string(quoted) + "}";
  (void)json::decode(wrapped, table, one, {json::MatchMode::exact, false});
  return one.v.value_or("");
}

// The top-level members of the first JSON value of `body`, which has been
// decoded already and so is well-formed: each key unescaped, each value as
// written. Nothing when that value is not an object.
struct Member {
  std::string key;
  std::string_view value;
};

// Walks only the top level by hand. Because the body already decoded, the ':' is skipped unchecked
// and string_end may jump over escapes two bytes at a time. For {"a":1,"b":"x"} it gives a with 1
// and b with "x", quotes kept.
std::vector<Member> members_of(std::string_view body) {
  std::vector<Member> out;
  std::size_t p = 0;
  auto skip_space = [&] {
    while (p < body.size() && core::is_json_space(body[p])) ++p;
  };
  auto string_end = [&](std::size_t open) {
    std::size_t q = open + 1;
    while (q < body.size() && body[q] != '"') q += body[q] == '\\' ? 2u : 1u;
    return q + 1;
  };
  skip_space();
  if (p >= body.size() || body[p] != '{') return out;
  ++p;
  for (;;) {
    skip_space();
    if (p >= body.size() || body[p] != '"') return out;  // "}": no (more) members
    const std::size_t key_end = string_end(p);
    Member m;
    m.key = unescaped(body.substr(p, key_end - p));
    p = key_end;
    skip_space();
    ++p;  // ':'
    skip_space();
    // The scan measures the whole value, so nested objects and arrays become one member.
    const auto scanned = json::detail::scan(body.substr(p), true);
    m.value = body.substr(p, scanned.end);
    p += scanned.end;
    out.push_back(std::move(m));
    skip_space();
    if (p >= body.size() || body[p] != ',') return out;
    ++p;
  }
}

// A modelled error's message, read again from the body: the key "message"
// when the body has it, else the keys equal to it but for case. Among the
// keys so chosen a later string replaces an earlier one and null changes
// nothing, as the decoder assigns; absent when none gives a string.
std::optional<std::string> modelled_message(std::string_view body) {
  constexpr std::string_view kKey = "message";
  const std::vector<Member> members = members_of(body);
  // An exact "message" key shuts out every case-folded key. With {"Message":"a","message":"b"}
  // only "b" counts.
  const bool exact =
      std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == kKey; });
  const json::FoldRule rule = json::fold_rule_for(kKey);
  std::optional<std::string> message;
  for (const Member& m : members) {
    const bool chosen = exact ? m.key == kKey : json::fold_matches(rule, kKey, m.key);
    // Non-string values such as null or numbers are skipped, so they never clear an earlier
    // string.
    if (chosen && !m.value.empty() && m.value.front() == '"') message = unescaped(m.value);
  }
  return message;
}

}  // namespace

// Example: "-12.7e1" gives mantissa "127" and exponent 0 (one fraction digit cancels e1), so -127.
// "-12.7" drops one digit to "12", giving -12, which is cut toward zero.
core::Result<UtcTime> parse_epoch_seconds(std::string_view literal) {
  // An exact decimal reading, so that no rounding moves the whole second:
  // mantissa digits, then the power of ten that scales them.
  std::string_view s = literal;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  std::string mantissa;
  std::int64_t exponent = 0;
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') mantissa.push_back(s[i++]);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      mantissa.push_back(s[i++]);
      --exponent;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::int64_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Saturates far beyond any digit count that could matter.
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    exponent += exp_negative ? -e : e;
  }
  auto out_of_range = [&] {
    return core::fail<UtcTime>(date_error(texts::start_date_out_of_range(literal)));
  };
  const std::size_t first = mantissa.find_first_not_of('0');
  // No digits or only zeros give the epoch. The zeros are stripped first so that they don't count
  // toward the 19-digit limit.
  if (first == std::string::npos) return {UtcTime{}, {}};
  mantissa.erase(0, first);
  // The whole part: drop the digits the exponent puts after the point.
  if (exponent < 0) {
    const auto drop = static_cast<std::size_t>(-exponent);
    // "0.5" becomes "5" with exponent -1 and is dropped to nothing, so its magnitude is 0.
    mantissa.resize(drop >= mantissa.size() ? 0 : mantissa.size() - drop);
  } else {
    // Checked before appending, so a huge exponent never builds a huge string.
    if (static_cast<std::uint64_t>(exponent) + mantissa.size() > 19) return out_of_range();
    mantissa.append(static_cast<std::size_t>(exponent), '0');
  }
  // A long mantissa with a small negative exponent can still leave more than 19 digits.
  if (mantissa.size() > 19) return out_of_range();
  std::uint64_t magnitude = 0;
  for (const char c : mantissa) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  // Nineteen digits can still exceed the int64 maximum, which is about 9.22e18.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return out_of_range();
  }
  const auto whole = static_cast<std::int64_t>(magnitude);
  return {UtcTime{std::chrono::sys_seconds(std::chrono::seconds(negative ? -whole : whole)), 0},
          {}};
}

core::Result<UtcTime> parse_utc_text(std::string_view text) {
  auto bad = [&] { return core::fail<UtcTime>(date_error(texts::not_a_utc_time(text))); };
  // YYYY-MM-DDT
  if (text.size() < 11 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return bad();
  const std::string_view year = text.substr(0, 4), month = text.substr(5, 2),
                         day = text.substr(8, 2);
  if (!digits(year) || !digits(month) || !digits(day)) return bad();
  std::string_view rest = text.substr(11);
  const std::size_t colon = rest.find(':');
  // The hour takes one or two digits; every other field has a fixed width.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return bad();
  const std::string_view hour = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  // At least "mm:ss" plus one more character, which must be the Z.
  if (rest.size() < 6 || rest[2] != ':') return bad();
  const std::string_view minute = rest.substr(0, 2), second = rest.substr(3, 2);
  if (!digits(hour) || !digits(minute) || !digits(second)) return bad();
  rest.remove_prefix(5);
  std::int32_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0 || n > 9) return bad();
    // The fraction is padded to nine digits, so ".5" gives 500000000 nanoseconds.
    for (std::size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < n ? rest[k] - '0' : 0);
    rest.remove_prefix(n);
  }
  // Only "Z" may follow; numeric offsets are rejected.
  if (rest != "Z") return bad();

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(number(year)),
                           std::chrono::month(static_cast<unsigned>(number(month))),
                           std::chrono::day(static_cast<unsigned>(number(day)))};
  const int h = number(hour), m = number(minute), sec = number(second);
  // ok() rejects month 13 or a day past the month's end, while the range checks cover the time
  // fields.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
  return {UtcTime{at, nanos}, {}};
}

core::Error decode_success_answer(std::string_view body, const core::Error& read_error, int status,
                                  const std::string& rid, StartExecutionOutput& out) {
  auto failure = [&](core::Error cause) {
    return request_failure(std::string(codes::kSerializationError), texts::kBadAnswer, status, rid,
                           std::move(cause));
  };
  // A read failure is forgiven when the body already holds a whole value.
  if (read_error && !holds_whole_value(body)) return failure(read_error);
  // An empty or blank body is success and leaves out unchanged.
  if (core::trim(body).empty()) return {};

  AnswerWire wire;
  // Seeding with the caller's value keeps it when the answer lacks executionArn.
  wire.executionArn = out.executionArn;
  core::Error err =
      json::decode(body, answer_table(), wire, {json::MatchMode::exact, /*ignore_trailing=*/true});
  if (err && !err.as<json::UnmarshalTypeError>()) return failure(err);  // nothing was assigned
  // A type mismatch leaves the other members assigned; they stay, as the
  // answer record is the caller's across attempts.
  out.executionArn = std::move(wire.executionArn);
  if (wire.startDate.kind != json::RawValue::Kind::absent) {
    auto date = wire.startDate.kind == json::RawValue::Kind::number
                    ? parse_epoch_seconds(wire.startDate.text)
                    : parse_utc_text(wire.startDate.text);
    // On a date failure out.startDate keeps its earlier value, and an earlier type error takes
    // precedence over the date error.
    if (date.ok()) {
      out.startDate = date.value;
    } else if (!err) {
      err = date.error;
    }
  }
  return err ? failure(err) : core::Error{};
}

core::Error decode_error_answer(std::string_view body, const core::Error& read_error, int status,
                                const std::string& rid) {
  auto failure = [&](core::Error unmarshal) {
    return request_failure(std::string(codes::kSerializationError), texts::kBadErrorAnswer, status,
                           rid, std::move(unmarshal));
  };
  if (read_error && !holds_whole_value(body)) {
    return failure(unmarshal_error(texts::kBadErrorMessage, std::string(body), read_error));
  }
  // Unlike a success answer, an empty error body is itself a failure.
  if (core::trim(body).empty())
    return failure(unmarshal_error(texts::kErrorMessageMissing, std::string(body)));

  ErrorWire wire;
  if (core::Error err = json::decode(body, error_table(), wire,
                                     {json::MatchMode::folded, /*ignore_trailing=*/true})) {
    return failure(unmarshal_error(texts::kBadErrorMessage, std::string(body), err));
  }
  std::string_view code = wire.type ? std::string_view(*wire.type) : std::string_view();
  // "prefix#Code" becomes "Code"; a missing __type leaves the code empty.
  if (const std::size_t hash = code.find('#'); hash != std::string_view::npos) {
    code.remove_prefix(hash + 1);
  }
  if (is_modelled_code(code)) {
    // The message is read again from the body under the exact-first rule, not taken from the
    // folded decode.
    return modelled_error(std::string(code), modelled_message(body), status, rid);
  }
  // An absent message becomes an empty string.
  return request_failure(std::string(code), wire.message.value_or(""), status, rid);
}

}  // namespace aws

/*
 * Turns what remote credential sources answer into credential values: STS XML is parsed with
 * pugixml and walked by local element name, while endpoint and process JSON is decoded through
 * static field tables into records of optional strings. All three readers share parse_timestamp
 * for the expiration, which checks a fixed-width date and time, an optional fraction and a
 * required zone, then converts the result through days_from_civil to the clock's time point. Of
 * the answer's values, quote_for_error is applied only to an expiration that is not a time, and it
 * cuts that value to 64 bytes.
 */
#include "aws_client/config/credential_readers.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/base/text.h"
#include "core/text.h"
#include "records/json.h"

namespace aws {

namespace {

// Reads exactly n decimal digits starting at pos into out, e.g. "2026" at 0 with n 4 gives 2026.
// It fails, leaving out untouched, when the text is too short or any byte is not a digit, so a
// sign or a blank is refused.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls at the end of a year; January and
  // February count as months 11 and 12 of the year before.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years, so every era starts on a multiple of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives (0 + 2) / 5 + 0 = 0, and January 1 gives
  // (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A value shown in an error, quoted and cut short: only times are shown
// this way, never a credential.
std::string quote_for_error(std::string_view s) {
  constexpr std::size_t kShown = 64;
  // A 100-byte value shows its first 64 bytes followed by "...".
  if (s.size() <= kShown) return quote(s);
  return quote(s.substr(0, kShown)) + "...";
}

bool leap(int y) {
  // 2000 is a leap year and 1900 is not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes kDays by m - 1, so m must be 1 to 12; parse_timestamp tests the month before it tests
  // the day.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The first child element with this local name (namespace prefixes are
// ignored: the answers carry a default namespace only, but a prefix is no
// reason to fail).
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  // Looks only at direct children and skips text and comment nodes. When nothing matches it
  // returns a null node, and child of a null node is again null, so callers can chain lookups
  // without checking each step.
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view full = n.name();
    auto colon = full.find(':');
    std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
    if (local == name) return n;
  }
  return {};
}

std::string text_of(const pugi::xml_node& n) {
  // A missing element and an empty one both read as "", so callers test for emptiness alone.
  return n ? std::string(n.child_value()) : std::string();
}

// The document or why it could not be read; pugixml's description names only
// the fault and its offset, never the text.
core::Result<pugi::xml_document*> load(pugi::xml_document& doc, std::string_view body) {
  // Parses the whole body as UTF-8. The document returned is the caller's own, so it must outlive
  // every node read from it.
  pugi::xml_parse_result r =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    return core::fail<pugi::xml_document*>(
        core::make_error(texts::xml_syntax_error(r.description(), r.offset)));
  }
  return {&doc, {}};
}

}  // namespace

// Accepts only the layout YYYY-MM-DD?hh:mm:ss, where ? is T, t or a space, followed by an optional
// fraction and a required Z or ±hh:mm.
std::optional<Clock::time_point> parse_timestamp(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The `||` chain tests the length before indexing s[4] through s[16], so a short text never
  // reads past its end.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month runs, which keeps its table index in range. Second 60
  // is admitted and simply added, so 23:59:60 lands on 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Fraction digits are weighted from 100 ms downward: ".5" gives 500000000 ns. From the tenth
    // digit on the weight is 0, so further digits are read but ignored.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digits after it is refused.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  // A time with no zone is refused, never taken as local.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 19800 s. The offset is subtracted below, which turns local time into UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text left after the zone fails the parse.
  if (pos != s.size()) return std::nullopt;
  // E.g. "1970-01-02T00:00:00+01:00" gives 86400 - 3600 = 82800 s.
  std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offset;
  // Years the clock cannot hold (about 1678 to 2262) saturate, a day inside its
  // range so that refresh windows can still be taken off: a time that far out
  // is never reached, one that far back has long passed.
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - kDay;
  constexpr std::int64_t kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count() + kDay;
  secs = std::clamp(secs, kEarliest, kLatest);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

core::Result<ReadCredentials> read_sts_answer(std::string_view action, int status,
                                              std::string_view body, std::string_view request_id) {
  using Out = core::Result<ReadCredentials>;
  // The body is parsed before the status is looked at, so that an error answer can also be read.
  pugi::xml_document doc;
  auto loaded = load(doc, body);

  if (status < 200 || status > 299) {
    // If the body did not parse, the null node chains through to an empty code, and the fallback
    // below is used.
    pugi::xml_node err_resp = loaded.ok() ? child(doc, "ErrorResponse") : pugi::xml_node();
    pugi::xml_node err = child(err_resp, "Error");
    std::string code = text_of(child(err, "Code"));
    std::string rid = text_of(child(err_resp, "RequestId"));
    // A request ID in the body is preferred; the header's value is used only when the body names
    // none.
    if (rid.empty()) rid = std::string(request_id);
    // An error answer with no Error element or no Code becomes a serialization error, whose cause
    // is either the parse failure or the missing element.
    if (!err || code.empty()) {
      core::Error cause = loaded.ok() ? core::make_error(texts::kNoErrorElement) : loaded.error;
      return Out{{},
                 request_failure(std::string(codes::kSerializationError), texts::kBadStsErrorAnswer,
                                 status, rid, cause)};
    }
    // Otherwise the error carries STS's own code and message, the status and the request ID.
    return Out{{}, request_failure(code, text_of(child(err, "Message")), status, rid)};
  }

  auto fail = [&](std::string why) {
    return Out{{},
               coded_error(std::string(codes::kSerializationError), texts::kBadStsAnswer,
                           core::make_error(std::move(why)))};
  };
  if (!loaded.ok())
    return Out{
        {},
        coded_error(std::string(codes::kSerializationError), texts::kBadStsAnswer, loaded.error)};
  // For "AssumeRole" the path read is AssumeRoleResponse/AssumeRoleResult/Credentials.
  std::string response = std::string(action) + "Response";
  std::string result = std::string(action) + "Result";
  pugi::xml_node creds = child(child(child(doc, response), result), "Credentials");
  if (!creds) return fail(texts::no_credentials_element(response, result));

  ReadCredentials out;
  out.value.access_key_id = text_of(child(creds, "AccessKeyId"));
  out.value.secret_access_key = text_of(child(creds, "SecretAccessKey"));
  // The session token may be empty without failing; only the two keys and the expiration are
  // required.
  out.value.session_token = text_of(child(creds, "SessionToken"));
  if (out.value.access_key_id.empty()) return fail(texts::kNoAccessKeyId);
  if (out.value.secret_access_key.empty()) return fail(texts::kNoSecretAccessKey);
  std::string expiration = text_of(child(creds, "Expiration"));
  // STS credentials must carry an expiration; the JSON readers below treat it as optional.
  if (expiration.empty()) return fail(texts::kNoExpiration);
  out.expiration = parse_timestamp(expiration);
  if (!out.expiration) return fail(texts::kExpirationNotATime + quote_for_error(expiration));
  return {std::move(out), {}};
}

namespace {

// Each field is optional, so a decoded answer may lack any of them; the readers check presence
// themselves.
struct EndpointJson {
  std::optional<std::string> AccessKeyId, SecretAccessKey, Token, Expiration, Code, Message;
};

const records::json::Record<EndpointJson>& endpoint_table() {
  namespace json = records::json;
  // Built once, on the first call; a function-local static is initialized under a lock in C++11,
  // so concurrent first calls build it only once.
  static const json::Record<EndpointJson> table(
      "EndpointCredentials", {
                                 json::field<&EndpointJson::AccessKeyId>("AccessKeyId"),
                                 json::field<&EndpointJson::SecretAccessKey>("SecretAccessKey"),
                                 json::field<&EndpointJson::Token>("Token"),
                                 json::field<&EndpointJson::Expiration>("Expiration"),
                                 json::field<&EndpointJson::Code>("Code"),
                                 json::field<&EndpointJson::Message>("Message"),
                             });
  return table;
}

struct ProcessJson {
  // Version is kept as a raw value so that both its JSON kind and its text can be checked.
  records::json::RawValue Version;
  std::optional<std::string> AccessKeyId, SecretAccessKey, SessionToken, Expiration;
};

const records::json::Record<ProcessJson>& process_table() {
  namespace json = records::json;
  static const json::Record<ProcessJson> table(
      "ProcessCredentials", {
                                json::field<&ProcessJson::Version>("Version"),
                                json::field<&ProcessJson::AccessKeyId>("AccessKeyId"),
                                json::field<&ProcessJson::SecretAccessKey>("SecretAccessKey"),
                                json::field<&ProcessJson::SessionToken>("SessionToken"),
                                json::field<&ProcessJson::Expiration>("Expiration"),
                            });
  return table;
}

}  // namespace

core::Result<EndpointAnswer> read_endpoint_json(std::string_view body) {
  using Out = core::Result<EndpointAnswer>;
  EndpointJson j;
  // A blank body fails with its own text before any decoding is tried.
  if (core::trim(body).empty()) return Out{{}, core::make_error(texts::kAnswerEmpty)};
  if (auto err = records::json::decode(body, endpoint_table(), j)) {
    return Out{{}, core::make_error(texts::kAnswerNotCredentials + err.text())};
  }
  EndpointAnswer out;
  out.code = j.Code.value_or("");
  out.message = j.Message.value_or("");
  bool success_code = out.code.empty() || out.code == "Success";
  // A code other than "Success" returns the answer with its code and message instead of failing,
  // and the keys are not checked; the caller turns it into an error.
  if (!success_code) return {std::move(out), {}};
  if (!j.AccessKeyId || j.AccessKeyId->empty() || !j.SecretAccessKey ||
      j.SecretAccessKey->empty()) {
    return Out{{}, core::make_error(texts::kAnswerNoKeys)};
  }
  out.creds.value = {*j.AccessKeyId, *j.SecretAccessKey, j.Token.value_or("")};
  // An absent or empty Expiration means credentials that never expire.
  if (j.Expiration && !j.Expiration->empty()) {
    out.creds.expiration = parse_timestamp(*j.Expiration);
    if (!out.creds.expiration) {
      return Out{
          {}, core::make_error(texts::kAnswerExpirationNotATime + quote_for_error(*j.Expiration))};
    }
  }
  return {std::move(out), {}};
}

core::Result<ReadCredentials> read_process_output(std::string_view output) {
  using Out = core::Result<ReadCredentials>;
  ProcessJson j;
  if (core::trim(output).empty()) return Out{{}, core::make_error(texts::kOutputEmpty)};
  records::json::DecodeOptions opts;
  // Process output is decoded in exact match mode, unlike the endpoint answer, which uses the
  // default options.
  opts.match = records::json::MatchMode::exact;
  if (auto err = records::json::decode(output, process_table(), j, opts)) {
    return Out{{}, core::make_error(texts::kOutputNotCredentials + err.text())};
  }
  if (j.Version.kind == records::json::RawValue::Kind::absent) {
    return Out{{}, core::make_error(texts::kOutputNoVersion)};
  }
  // Version must be a JSON number whose text is exactly "1"; the string "1" fails.
  if (j.Version.kind != records::json::RawValue::Kind::number || j.Version.text != "1") {
    return Out{{}, core::make_error(texts::kOutputBadVersion)};
  }
  if (!j.AccessKeyId || j.AccessKeyId->empty()) {
    return Out{{}, core::make_error(texts::kOutputNoAccessKeyId)};
  }
  if (!j.SecretAccessKey || j.SecretAccessKey->empty()) {
    return Out{{}, core::make_error(texts::kOutputNoSecretAccessKey)};
  }
  ReadCredentials out;
  out.value = {*j.AccessKeyId, *j.SecretAccessKey, j.SessionToken.value_or("")};
  if (j.Expiration && !j.Expiration->empty()) {
    out.expiration = parse_timestamp(*j.Expiration);
    if (!out.expiration) {
      return Out{
          {}, core::make_error(texts::kOutputExpirationNotATime + quote_for_error(*j.Expiration))};
    }
  }
  return {std::move(out), {}};
}

}  // namespace aws

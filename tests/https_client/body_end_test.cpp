// The pieces that read an answer body: the one-JSON-value end test, fed in
// every split the network could make, and gzip decoding in bounded slices.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "https_client/gunzip.h"
#include "https_client/json_end.h"

namespace {

constexpr std::size_t kNever = std::string::npos;

// The number of bytes after which the end test first says "whole", feeding
// `text` in pieces that start at `cuts`.
std::size_t whole_after(std::string_view text, const std::vector<std::size_t>& cuts) {
  https::JsonValueEnd end;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    if (end.whole(text.substr(from, to - from))) return to;
    from = to;
  }
  return kNever;
}

struct JsonCase {
  std::string text;
  std::size_t whole_at;  // bytes read when the value is complete; kNever: read to the end
};

TEST(JsonValueEnd, WholeExactlyWhenOneValueIsComplete) {
  const JsonCase cases[] = {
      {R"({"executionArn":"arn:x","startDate":1.5})", 40},
      {" \r\n\t{\"a\":1}  ", 11},
      {R"({"a":1}{"b":2})", 7},
      {R"({"a":1} trailing garbage)", 7},
      {R"([1,2,[3,{"b":null}],"x"]x)", 24},
      {R"({ "k" : 1 , "j" : [ ] , "m" : { } })", 35},
      {"{}", 2},
      {"[]", 2},
      {R"("str\"ing\\")", 12},
      {R"("\u00e9\n\/")", 12},
      // Escapes inside a key: the key still ends at its closing quote.
      {R"({"k\"\\\/\b\f\n\r\t\u0041":"v"})", 31},
      {"\"caf\xc3\xa9\"", 7},
      {"true", 4},
      {"false ", 5},
      {"null", 4},
      {"12 ", 3},  // a number ends at the byte after it
      {"-0.5e+3,", 8},
      {"01", 2},
      {"[-0,1E5,2.25]", 13},
      // A number at the very end might go on: read to the end.
      {"12", kNever},
      {"1.5e7", kNever},
      // Not one complete value: read to the end, where the reader says why.
      {"", kNever},
      {"   ", kNever},
      {R"({"a":1)", kNever},
      {R"({"a" 1})", kNever},
      {R"({a:1})", kNever},
      {R"([1,])", kNever},
      {R"({"a":1,})", kNever},
      {R"({"a":tru})", kNever},
      {R"({"a":"\uZZZZ"})", kNever},
      {R"({"a":"\x"})", kNever},
      {"\"a\x01\"", kNever},
      {"[1 2]", kNever},
      {"-", kNever},
      {"-a", kNever},
      {"1.", kNever},
      {"1.e5 ", kNever},
      {"1e+ ", kNever},
      {"<html><body>Bad Gateway</body></html>", kNever},
      {"\xef\xbb\xbf{}", kNever},
      {"]", kNever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(whole_after(c.text, {}), c.whole_at == kNever ? kNever : c.text.size());
    // Byte by byte, and cut in two at every place.
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < c.text.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(whole_after(c.text, bytes), c.whole_at);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      std::size_t got = whole_after(c.text, {cut});
      // Fed in two pieces, "whole" shows at the end of the piece holding it.
      std::size_t want = c.whole_at == kNever ? kNever : c.whole_at <= cut ? cut : c.text.size();
      EXPECT_EQ(got, want) << "cut at " << cut;
    }
  }
}

TEST(JsonValueEnd, DeepNestingAndLongStrings) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(whole_after(deep, {}), deep.size());
  std::string open_only = std::string(100000, '{');
  EXPECT_EQ(whole_after(open_only, {}), kNever);
  std::string text = "\"" + std::string(1 << 20, 'x') + "\"";
  EXPECT_EQ(whole_after(text, {1000, 500000}), text.size());
}

TEST(JsonValueEnd, StaysWholeOnceWhole) {
  https::JsonValueEnd end;
  EXPECT_TRUE(end.whole("{}"));
  EXPECT_TRUE(end.whole("garbage"));
  EXPECT_TRUE(end.whole(""));
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds `input` in pieces of `piece` bytes, decoding slices of at most
// `slice` bytes after each: no slice is larger, and the result is whole.
std::string decode_in_slices(https::Gunzip& g, const std::string& input, std::size_t piece,
                             std::size_t slice, bool* ok) {
  std::string out;
  *ok = true;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    g.add(input.data() + at, std::min(piece, input.size() - at));
    std::size_t before = out.size();
    if (!g.decode(out, slice)) {
      *ok = false;
      return out;
    }
    EXPECT_LE(out.size() - before, slice);
  }
  while (g.pending()) {
    std::size_t before = out.size();
    if (!g.decode(out, slice)) {
      *ok = false;
      return out;
    }
    EXPECT_LE(out.size() - before, slice);
    if (out.size() == before) break;
  }
  EXPECT_FALSE(g.pending());
  return out;
}

TEST(Gunzip, DecodesInSlicesOfBoundedSize) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  const std::string zeros(4 << 20, '\0');  // a thousandfold expansion
  struct Case {
    const char* what;
    std::string input, want;
  };
  const Case cases[] = {
      {"text", gzip(text), text},
      {"zeros", gzip(zeros), zeros},
      {"members", gzip("first ") + gzip(zeros) + gzip("") + gzip("last"),
       "first " + zeros + "last"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, c.input.size()}) {
      for (std::size_t slice : {std::size_t{1}, std::size_t{1000}, std::size_t{262144}}) {
        if (piece == 1 && slice == 1 && c.want.size() > 100000) continue;  // slow, adds nothing
        SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece) + " slice " +
                     std::to_string(slice));
        https::Gunzip g;
        bool ok = false;
        std::string out = decode_in_slices(g, c.input, piece, slice, &ok);
        ASSERT_TRUE(ok) << g.error();
        EXPECT_TRUE(out == c.want) << out.size() << " bytes, want " << c.want.size();
        EXPECT_TRUE(g.finish()) << g.error();
      }
    }
  }
}

TEST(Gunzip, Failures) {
  const std::string good = gzip("some text that compresses");
  struct Case {
    const char* what;
    std::string input;
    const char* error;  // at decoding; empty: at finish
    const char* at_finish;
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 6), "", "unexpected EOF"},
      {"second member cut short", good + good.substr(0, 12), "", "unexpected EOF"},
      {"not gzip", "plain text, not gzip at all", "gzip: invalid header", ""},
      {"bad deflate", good.substr(0, 10) + "not deflate data at all", "flate: corrupt input", ""},
      {"bad checksum",
       good.substr(0, good.size() - 8) + "\x01\x02\x03\x04" + good.substr(good.size() - 4),
       "gzip: invalid checksum", ""},
      {"garbage after a member", good + "xx", "gzip: invalid header", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    https::Gunzip g;
    bool ok = false;
    decode_in_slices(g, c.input, 5, 64, &ok);
    if (c.error[0] != '\0') {
      EXPECT_FALSE(ok);
      EXPECT_EQ(g.error(), c.error);
      // The failure stays: nothing more is decoded, and the end keeps it.
      std::string more;
      g.add(good.data(), good.size());
      EXPECT_FALSE(g.decode(more, 64));
      EXPECT_TRUE(more.empty());
      EXPECT_FALSE(g.finish());
      EXPECT_EQ(g.error(), c.error);
    } else {
      EXPECT_TRUE(ok) << g.error();
      EXPECT_FALSE(g.finish());
      EXPECT_EQ(g.error(), c.at_finish);
    }
  }
  https::Gunzip empty;
  EXPECT_TRUE(empty.finish());  // no bytes at all: an empty body
}

}  // namespace

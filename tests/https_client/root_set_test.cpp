/*
 * Tests RootSet::from_pem, which reads PEM text into a set of certificates: which blocks it keeps
 * or skips, that a cut-off last block keeps the ones before it, and how a filter given each
 * certificate's DER bytes decides which are kept. common_names lists each kept certificate's
 * subject common name in the order certificates() yields them, and each test compares that list,
 * and empty(), with the expected names.
 */
#include "https_client/root_set.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_certs.h"

namespace {

std::vector<std::string> common_names(const https::RootSet& set) {
  std::vector<std::string> out;
  for (X509* c : set.certificates()) {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

// Swaps the block type of a PEM certificate.
std::string retyped(std::string pem, const std::string& type) {
  // Both the BEGIN and END lines change; 11 is the length of CERTIFICATE, the text that type
  // replaces.
  for (std::string marker : {"BEGIN ", "END "}) {
    auto at = pem.find(marker + "CERTIFICATE");
    pem.replace(at + marker.size(), 11, type);
  }
  return pem;
}

// Inserts a header line and the blank line after it just below the BEGIN line, giving a block with
// headers.
std::string with_header(std::string pem) {
  auto eol = pem.find('\n');
  return pem.insert(eol + 1, "Proc-Type: 4,ENCRYPTED\n\n");
}

TEST(RootSet, TakesOnlyHeaderlessCertificateBlocksThatParse) {
  const std::string a = test_certs::self_signed_pem("a.test");
  const std::string b = test_certs::self_signed_pem("b.test");
  const std::string c = test_certs::self_signed_pem("c.test");
  const std::string garbage_cert =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    std::string pem;
    std::vector<std::string> names;
  } cases[] = {
      {"empty", "", {}},
      {"no PEM at all", "just some text\n", {}},
      {"one", a, {"a.test"}},
      {"several, with text between",
       "intro\n" + a + "between\n" + b + "\n\n" + c,
       {"a.test", "b.test", "c.test"}},
      {"other block types skipped", retyped(a, "X509 CRL") + b, {"b.test"}},
      {"blocks with headers skipped", with_header(a) + b, {"b.test"}},
      {"unreadable certificate skipped", garbage_cert + c, {"c.test"}},
      {"only other blocks", retyped(a, "PRIVATE KEY"), {}},
      {"CRLF line ends",
       [&] {
         std::string s;
         for (char ch : a) {
           if (ch == '\n') s += '\r';
           s += ch;
         }
         return s;
       }(),
       {"a.test"}},
  };
  for (const auto& t : cases) {
    auto set = https::RootSet::from_pem(t.pem);
    EXPECT_EQ(common_names(*set), t.names) << t.what;
    EXPECT_EQ(set->empty(), t.names.empty()) << t.what;
  }
}

TEST(RootSet, TruncatedBlockDoesNotLoseEarlierCertificates) {
  const std::string a = test_certs::self_signed_pem("a.test");
  std::string cut = test_certs::self_signed_pem("b.test");
  // Keeping half the text leaves the second block without its END line.
  cut.resize(cut.size() / 2);
  auto set = https::RootSet::from_pem(a + cut);
  EXPECT_EQ(common_names(*set), std::vector<std::string>{"a.test"});
}

// The filter sees each certificate's DER bytes before decoding: here it
// passes each distinct certificate once, as the system root loading does.
TEST(RootSet, FilterSeesDerBytesBeforeDecoding) {
  const std::string a = test_certs::self_signed_pem("a.test");
  const std::string b = test_certs::self_signed_pem("b.test");
  std::set<std::string> seen;
  std::vector<std::size_t> sizes;
  // Records each DER size and returns true only the first time a DER value is seen; the set lives
  // on across both from_pem calls.
  auto once = [&](std::string_view der) {
    sizes.push_back(der.size());
    return seen.emplace(der).second;
  };
  // Filter calls run a, b, a for the first set, keeping a and b, then b, a for the second, both
  // already seen, so it stays empty: five calls in all.
  auto first = https::RootSet::from_pem(a + b + a, once);
  auto second = https::RootSet::from_pem(b + a, once);
  EXPECT_EQ(common_names(*first), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_TRUE(second->empty());
  ASSERT_EQ(sizes.size(), 5u);
  // DER bytes of a whole certificate: an ASN.1 sequence with its length.
  for (auto& der : seen) EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
}

}  // namespace

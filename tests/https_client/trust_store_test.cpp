#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/env.h"
#include "https_client/verify.h"
#include "test_certs.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/trust-store-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
};

// A system certificate file and directory that repeat each other, as a
// distribution's do: every certificate counts once, and the directory still
// adds what only it holds.
TEST(TrustStoreSystem, FileAndDirectoryHoldingTheSameCertificates) {
  const std::string a = test_certs::self_signed_pem("a.test");
  const std::string b = test_certs::self_signed_pem("b.test");
  const std::string c = test_certs::self_signed_pem("c.test");
  TempDir files;
  TempDir dir;
  const std::string bundle = files.write("bundle.pem", a + b);
  dir.write("bundle.pem", a + b);
  dir.write("b.pem", b);
  dir.write("c.pem", c + a);
  ASSERT_EQ(::symlink("c.pem", (dir.path + "/1234abcd.0").c_str()), 0);
  core::MapEnvironment env({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", dir.path}});
  auto store = https::TrustStore::system(env);
  EXPECT_EQ(store->size(), 3u);
  EXPECT_EQ(store->load_error(), "");

  // A directory that repeats the file adds nothing: the file's two.
  core::MapEnvironment file_only({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", files.path}});
  EXPECT_EQ(https::TrustStore::system(file_only)->size(), 2u);
}

}  // namespace

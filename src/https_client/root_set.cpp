#include "https_client/root_set.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "https_client/openssl_owned.h"

namespace https {

namespace {

// One PEM block as OpenSSL hands it out; freed with OPENSSL_free.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

}  // namespace

std::shared_ptr<const RootSet> RootSet::from_pem(std::string_view pem) {
  return from_pem(pem, nullptr);
}

std::shared_ptr<const RootSet> RootSet::from_pem(
    std::string_view pem, const std::function<bool(std::string_view der)>& wanted) {
  std::shared_ptr<RootSet> set(new RootSet());
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return set;
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return set;
  for (;;) {
    std::size_t before = BIO_ctrl_pending(bio.get());
    if (before == 0) break;
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) != 1) {
      // A broken block is skipped; the scan goes on after it as long as it
      // moves forward (no further start line ends it).
      std::size_t after = BIO_ctrl_pending(bio.get());
      if (after == 0 || after >= before) break;
      continue;
    }
    if (std::strcmp(block.name, "CERTIFICATE") != 0) continue;
    if (block.header != nullptr && block.header[0] != '\0') continue;
    if (wanted && !wanted(std::string_view(reinterpret_cast<const char*>(block.data),
                                           static_cast<std::size_t>(block.len)))) {
      continue;
    }
    const unsigned char* p = block.data;
    OpenSslPtr<X509> cert(d2i_X509(nullptr, &p, block.len));
    if (!cert) continue;
    if (p != block.data + block.len) continue;  // trailing bytes: not one certificate
    set->certs_.push_back(cert.get());
    cert.release();
  }
  // Failed reads leave entries in this thread's OpenSSL error queue; they
  // must not surface in a later, unrelated TLS error.
  ERR_clear_error();
  return set;
}

RootSet::~RootSet() {
  for (X509* c : certs_) X509_free(c);
}

}  // namespace https

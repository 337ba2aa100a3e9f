// Owning handles for the OpenSSL objects this module makes, so that a fault
// that unwinds (memory that cannot be had) frees them too.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace https {

struct OpenSslFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const noexcept { X509_STORE_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

}  // namespace https

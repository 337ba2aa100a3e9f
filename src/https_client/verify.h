// Certificate roots and the verification of a server's certificate, with the
// failure texts the caller reads.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/env.h"
#include "https_client/openssl_owned.h"
#include "https_client/root_set.h"

namespace https {

// The roots one transport verifies against: a single X509_STORE that every
// connection of the transport shares, so no connection parses roots again.
class TrustStore {
 public:
  // The roots of a configured bundle, and nothing else.
  static std::shared_ptr<const TrustStore> from_roots(const RootSet& roots);
  // The system roots: the first readable certificate file of the usual
  // places (or only SSL_CERT_FILE), then the first of the usual directories
  // (or only SSL_CERT_DIR) that adds a certificate. When nothing was added
  // and a file or directory could not be read for another reason than its
  // absence, there are no roots and every verification fails.
  static std::shared_ptr<const TrustStore> system(const core::Environment& env);

  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // Null when the system roots could not be loaded.
  X509_STORE* store() const { return store_.get(); }
  std::size_t size() const { return count_; }
  // Why there are no roots ("open /x: permission denied"); empty otherwise.
  const std::string& load_error() const { return load_error_; }

 private:
  TrustStore() = default;
  OpenSslPtr<X509_STORE> store_;
  std::size_t count_ = 0;
  std::string load_error_;
};

// Checks the server's certificate `leaf`, with the other certificates the
// server sent in `untrusted` (may be null), for TLS server use by `host` (a
// name or an IP address, without port or brackets). Empty on success, else
// the failure text: the leaf's validity period first, then the name, then
// the chain to the roots.
std::string verify_server(const TrustStore& roots, X509* leaf, STACK_OF(X509) * untrusted,
                          std::string_view host);

// The name check alone: empty when `leaf` is valid for `host`, else the text
// of the mismatch.
std::string check_host(X509* leaf, std::string_view host);

}  // namespace https

// The certificate roots of a configured bundle: parsed once at start and then
// shared, read-only, by every connection that verifies against them.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace https {

class RootSet {
 public:
  // Takes every PEM block of type "CERTIFICATE" without headers whose content
  // reads as an X.509 certificate; other blocks and unreadable certificates
  // are skipped without a message. The result may be empty.
  static std::shared_ptr<const RootSet> from_pem(std::string_view pem);
  // The same, taking only the certificates whose DER bytes `wanted` accepts;
  // it is asked before a certificate is decoded, so that a caller that
  // already holds a certificate does not pay for decoding it again.
  static std::shared_ptr<const RootSet> from_pem(
      std::string_view pem, const std::function<bool(std::string_view der)>& wanted);

  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;
  ~RootSet();

  std::size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  // Owned by the set; callers that keep one take their own reference
  // (X509_up_ref), as X509_STORE_add_cert does.
  const std::vector<X509*>& certificates() const { return certs_; }

 private:
  RootSet() = default;
  std::vector<X509*> certs_;
};

}  // namespace https

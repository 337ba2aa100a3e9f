/*
 * Loads trust roots into an X509_STORE, either from a RootSet or from the system's certificate
 * files and directories, and checks a server's leaf certificate against them. verify_server is the
 * entry point: it returns an empty string when the leaf is accepted and otherwise one of the exact
 * failure texts of texts.h. It checks, in order, that roots were loaded, the leaf's validity
 * dates, the host name (check_host), and then OpenSSL's chain building followed by extended key
 * usage. The helpers read a certificate's names and IP addresses so that DNS names are compared
 * label by label and IP addresses as 16 bytes.
 */
#include "https_client/verify.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/fd.h"
#include "core/text.h"
#include "https_client/failure.h"
#include "https_client/openssl_owned.h"
#include "https_client/texts.h"

namespace https {

namespace {

// These are tried in this order when SSL_CERT_FILE is unset or empty; only the first one that can
// be read is used.
constexpr std::array<const char*, 5> kCertFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};

// These are tried in this order when SSL_CERT_DIR is unset or empty; the search stops at the first
// directory that adds certificates.
constexpr std::array<const char*, 6> kCertDirs = {
    "/etc/ssl/certs",     "/system/etc/security/cacerts", "/usr/local/share/certs",
    "/etc/pki/tls/certs", "/etc/openssl/certs",           "/var/ssl/certs",
};

// Reads a whole file; the errno of the failed call and its name otherwise.
struct FileRead {
  std::string data;
  int err = 0;
  const char* call = "open";
};

FileRead read_file(const std::string& path) {
  FileRead r;
  core::UniqueFd fd(core::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    r.err = errno;
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = core::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
    } else {
      // A read of zero bytes is end of file, so an empty file is a success with empty data.
      if (n < 0) {
        r.err = errno;
        r.call = "read";
      }
      return r;
    }
  }
}

std::size_t store_count(X509_STORE* store) {
  // Only certificates are added to these stores, so this counts the roots loaded so far.
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

// Adds the certificates of a PEM text; duplicates are kept once. `seen`
// holds the DER bytes of those added so far: a system's certificate file and
// its certificate directory usually hold the same certificates, and decoding
// and adding each again would cost more than all the rest of the loading.
void add_pem(X509_STORE* store, std::string_view pem, std::unordered_set<std::string>& seen) {
  auto set =
      RootSet::from_pem(pem, [&seen](std::string_view der) { return seen.emplace(der).second; });
  // The store takes its own reference to each certificate, so the RootSet may be freed when this
  // returns.
  for (X509* c : set->certificates()) X509_STORE_add_cert(store, c);
  ERR_clear_error();
}

// A directory entry that is a link to another entry of the same directory
// (the hash names of a c_rehash directory) adds nothing new: skip reading it.
bool links_within(const std::string& dir, const char* name) {
  std::string path = dir + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[4096];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  // A target with no '/' names an entry of the same directory, such as a hash name pointing at
  // "cert.pem"; a failed readlink counts as no such link.
  return std::memchr(target, '/', static_cast<std::size_t>(n)) == nullptr;
}

std::string_view trim_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_labels(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    // The result always has at least one label: "a..b" gives an empty middle label, which the
    // callers reject.
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A host name as certificates write one: non-empty labels of letters, digits,
// '-' (not first), '_' and ':', with "*" allowed as the whole leftmost label.
// One trailing point is the absolute form of the same name.
bool valid_hostname(std::string_view name) {
  // Only one trailing point is removed, so "a.example.." keeps an empty last label and fails.
  name = trim_dot(name);
  if (name.empty()) return false;
  auto labels = split_labels(name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    if (label.empty()) return false;
    if (i == 0 && label == "*") continue;
    for (std::size_t j = 0; j < label.size(); ++j) {
      char c = label[j];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c == '-' && j != 0) || c == '_' || c == ':';
      if (!ok) return false;
    }
  }
  return true;
}

// Both lower-cased. "*" stands for exactly one label, and only as the whole
// leftmost label of the pattern.
bool match_hostname(std::string_view pattern, std::string_view host) {
  pattern = trim_dot(pattern);
  host = trim_dot(host);
  if (pattern.empty() || host.empty()) return false;
  auto p = split_labels(pattern);
  auto h = split_labels(host);
  // The label counts must agree, so "*.example.com" matches neither "example.com" nor
  // "a.b.example.com".
  if (p.size() != h.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[i] == "*") continue;
    if (p[i] != h[i]) return false;
  }
  return true;
}

struct IpAddress {
  std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  unsigned char v4[4];
  // An IPv4 text is stored as ::ffff:a.b.c.d, so it equals both a 4-byte SAN and the 16-byte
  // mapped form of the same address.
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IpAddress> ip_from_san(const ASN1_OCTET_STRING* s) {
  IpAddress ip;
  const unsigned char* d = ASN1_STRING_get0_data(s);
  int len = ASN1_STRING_length(s);
  // Any length other than 4 or 16 is not an address and is left out of the list.
  if (len == 4) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, d, 4);
    return ip;
  }
  if (len == 16) {
    std::memcpy(ip.bytes.data(), d, 16);
    return ip;
  }
  return std::nullopt;
}

std::string ip_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN];
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

// The names a certificate carries for the host check.
struct CertNames {
  bool has_san = false;
  std::vector<std::string> dns;
  std::vector<IpAddress> ips;
  std::string common_name;  // the last one of the subject
};

CertNames cert_names(X509* cert) {
  CertNames names;
  // has_san follows the extension's mere presence, so a SAN that fails to decode still keeps the
  // common name out of the match.
  names.has_san = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  OpenSslPtr<GENERAL_NAMES> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
      if (g->type == GEN_DNS) {
        const auto* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
        names.dns.emplace_back(d, static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
      } else if (g->type == GEN_IPADD) {
        if (auto ip = ip_from_san(g->d.iPAddress)) names.ips.push_back(*ip);
      }
    }
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = -1;;) {
    // Each search resumes after the previous index and each entry found overwrites the one before,
    // leaving the subject's last common name; an entry that cannot be converted to UTF-8 keeps the
    // earlier value.
    i = X509_NAME_get_index_by_NID(subject, NID_commonName, i);
    if (i < 0) break;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    OpenSslPtr<unsigned char> owned(utf8);
    if (len >= 0)
      names.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  }
  return names;
}

// Key usage is not looked at; every certificate of the chain that names
// extended key usages must name server authentication or any usage.
bool chain_serves_tls_servers(X509_STORE_CTX* ctx) {
  // This is the chain built by a successful X509_verify_cert, from the leaf up to the root that
  // ended it.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) continue;
    if ((X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) return false;
  }
  return true;
}

struct DirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

TrustStore::~TrustStore() = default;

std::shared_ptr<const TrustStore> TrustStore::from_roots(const RootSet& roots) {
  std::shared_ptr<TrustStore> t(new TrustStore());
  t->store_.reset(X509_STORE_new());
  // count_ reports how many certificates went in; it may be zero.
  for (X509* c : roots.certificates()) X509_STORE_add_cert(t->store_.get(), c);
  ERR_clear_error();
  t->count_ = store_count(t->store_.get());
  return t;
}

std::shared_ptr<const TrustStore> TrustStore::system(const core::Environment& env) {
  std::shared_ptr<TrustStore> t(new TrustStore());
  OpenSslPtr<X509_STORE> owned(X509_STORE_new());
  X509_STORE* store = owned.get();
  std::unordered_set<std::string> seen;
  std::string first_error;
  // Only the first failure other than ENOENT is kept; it becomes the load error if no certificate
  // is found anywhere.
  auto remember = [&](const std::string& text) {
    if (first_error.empty()) first_error = text;
  };

  std::vector<std::string> files;
  if (std::string f = env.get("SSL_CERT_FILE"); !f.empty()) {
    files.push_back(f);
  } else {
    files.assign(kCertFiles.begin(), kCertFiles.end());
  }
  for (const auto& file : files) {
    FileRead r = read_file(file);
    if (r.err == 0) {
      add_pem(store, r.data, seen);
      break;  // the first readable file ends the search, even without certificates
    }
    // ENOENT is passed over silently; any other failure is remembered as "open FILE: text" or
    // "read FILE: text".
    if (r.err != ENOENT) remember(std::string(r.call) + " " + file + ": " + errno_text(r.err));
  }

  std::vector<std::string> dirs;
  if (std::string d = env.get("SSL_CERT_DIR"); !d.empty()) {
    dirs.push_back(d);
  } else {
    dirs.assign(kCertDirs.begin(), kCertDirs.end());
  }
  // Counting from here, a directory whose certificates all duplicate the file's adds nothing new,
  // and the search goes on to the next directory.
  std::size_t before_dirs = store_count(store);
  for (const auto& dir : dirs) {
    std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
    if (!d) {
      if (errno != ENOENT) remember("open " + dir + ": " + errno_text(errno));
      continue;
    }
    while (const dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (links_within(dir, e->d_name)) continue;
      FileRead r = read_file(dir + "/" + e->d_name);
      if (r.err == 0) add_pem(store, r.data, seen);  // unreadable files are passed over
    }
    d.reset();
    // The search stops at the first directory that added at least one new certificate; later
    // directories are never opened.
    if (store_count(store) > before_dirs) break;
  }

  t->count_ = store_count(store);
  // With no certificate and a remembered failure, store_ stays null and verify_server answers with
  // cert_no_roots. With no certificate and no failure, the empty store is kept, so every chain
  // then fails as an unknown authority.
  if (t->count_ == 0 && !first_error.empty()) {
    t->load_error_ = first_error;
    return t;
  }
  t->store_ = std::move(owned);
  return t;
}

std::string check_host(X509* leaf, std::string_view host_in) {
  std::string_view host = host_in;
  // A bracketed host such as "[::1]" is compared without its brackets, and the failure texts show
  // it that way too.
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  CertNames names = cert_names(leaf);
  std::string wanted = core::ascii_lower(host);
  // The common name counts only when there is no SAN extension at all and it reads as a host name.
  bool cn_is_host = !names.has_san && valid_hostname(names.common_name);

  std::optional<IpAddress> ip = parse_ip(host);
  // An IP host is matched only against IP SANs, never against DNS names or the common name.
  if (ip) {
    for (const auto& candidate : names.ips) {
      if (candidate.bytes == ip->bytes) return "";
    }
  } else if (cn_is_host) {
    if (match_hostname(core::ascii_lower(names.common_name), wanted)) return "";
  } else {
    for (const auto& dns : names.dns) {
      if (match_hostname(core::ascii_lower(dns), wanted)) return "";
    }
  }

  // What failed, in the most telling form.
  if (!names.has_san && !valid_hostname(names.common_name) &&
      match_hostname(core::ascii_lower(names.common_name), wanted)) {
    // A common name that would have matched but is not a valid host name gets its own text:
    // "-bad.example" against host "-bad.example".
    return texts::cert_common_name_invalid(names.common_name);
  }
  std::string valid;
  if (ip) {
    if (names.ips.empty()) {
      return texts::cert_no_ip_sans(host);
    }
    std::vector<std::string> texts;
    for (const auto& a : names.ips) texts.push_back(ip_text(a));
    valid = join(texts);
  } else if (cn_is_host) {
    valid = names.common_name;
  } else {
    // For a host name this is the DNS SANs as written: a.example and b.example against c.example
    // give "x509: certificate is valid for a.example, b.example, not c.example".
    valid = join(names.dns);
  }
  if (valid.empty()) {
    // The list is empty when the certificate names nothing of the kind needed, neither DNS SANs
    // nor a usable common name.
    return texts::cert_no_names(host);
  }
  return texts::cert_valid_for(valid, host);
}

// An empty result means the leaf is accepted; any other result is the failure text.
std::string verify_server(const TrustStore& roots, X509* leaf, STACK_OF(X509) * untrusted,
                          std::string_view host) {
  if (roots.store() == nullptr) return texts::cert_no_roots(roots.load_error());
  // The leaf's own dates are checked before its names and its chain. A notBefore still in the
  // future, a notAfter already past, or a date OpenSSL cannot compare (result 0) all give
  // kCertExpired.
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
    return texts::kCertExpired;
  }
  if (std::string mismatch = check_host(leaf, host); !mismatch.empty()) return mismatch;

  OpenSslPtr<X509_STORE_CTX> owned(X509_STORE_CTX_new());
  if (!owned) return texts::kCertUnknownAuthority;
  X509_STORE_CTX* ctx = owned.get();
  std::string result;
  // No purpose is set: OpenSSL's server purpose would also demand key usages
  // that this check does not. Any certificate of the roots ends a chain,
  // whether or not it is self-signed.
  if (X509_STORE_CTX_init(ctx, roots.store(), leaf, untrusted) != 1 ||
      X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    result = texts::kCertUnknownAuthority;
  } else if (X509_verify_cert(ctx) != 1) {
    // Only a date failure somewhere in the chain has its own text; every other verification error
    // reads as an unknown authority.
    switch (X509_STORE_CTX_get_error(ctx)) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        result = texts::kCertExpired;
        break;
      default:
        result = texts::kCertUnknownAuthority;
        break;
    }
  } else if (!chain_serves_tls_servers(ctx)) {
    result = texts::kCertKeyUsage;
  }
  // Errors queued while building and verifying the chain are dropped so that they cannot surface
  // in a later, unrelated TLS error.
  ERR_clear_error();
  return result;
}

}  // namespace https

// Key and X.509 certificate generation (ECDSA P-256, SHA-256 signatures) with PEM output: a
// certificate authority, server certificates with DNS and IP subject alternative names, and
// client certificates whose subject carries a user (CN) and groups (O).
//
// Thread-safe: every function is self-contained.
#ifndef PLATFORM_NET_CERTS_H_
#define PLATFORM_NET_CERTS_H_

#include <chrono>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace net {

// A certificate and its private key, both PEM (the key as unencrypted PKCS#8: it is a secret).
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

struct CertRequest {
  std::string common_name;
  std::vector<std::string> organizations;
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries (IPv4 or IPv6 text)
  bool is_ca = false;
  bool server_auth = false;  // extendedKeyUsage serverAuth
  bool client_auth = false;  // extendedKeyUsage clientAuth
  std::chrono::hours validity{24 * 365};
};

// A self-signed certificate (a CA when request.is_ca).
absl::StatusOr<CertKey> GenerateSelfSigned(const CertRequest& request);
// A certificate signed by `issuer` (which must be a CA certificate with its key).
absl::StatusOr<CertKey> GenerateSigned(const CertRequest& request, const CertKey& issuer);

// Shorthands.
absl::StatusOr<CertKey> GenerateCA(const std::string& common_name);
absl::StatusOr<CertKey> GenerateServerCert(const CertKey& ca, const std::string& common_name,
                                           const std::vector<std::string>& dns_names,
                                           const std::vector<std::string>& ip_addresses);
absl::StatusOr<CertKey> GenerateClientCert(const CertKey& ca, const std::string& user,
                                           const std::vector<std::string>& groups);

}  // namespace net

#endif  // PLATFORM_NET_CERTS_H_

// X.509 certificates, certificate pools from PEM, path validation and TLS client settings.
//
// Defaults are strict: TLS 1.2 at least, peer verification on, and no system roots unless a
// config asks for them. A config may replace the library's chain and host check by its own
// callback (the callback then owns the whole decision, host name included).
//
// Thread safety: Certificate and CertPool are immutable once shared (CertPool::Append* must not
// race with readers). TlsClientContext is safe for concurrent handshakes.
#ifndef PLATFORM_NET_TLS_H_
#define PLATFORM_NET_TLS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/net/conn.h"

struct x509_st;

namespace net {

// One parsed certificate (shared, immutable).
class Certificate {
 public:
  static absl::StatusOr<Certificate> FromDer(std::string_view der);
  // The first CERTIFICATE block of `pem`.
  static absl::StatusOr<Certificate> FromPem(std::string_view pem);

  std::string Der() const;
  std::string Pem() const;
  // RFC 2253 form of subject and issuer, for messages.
  std::string Subject() const;
  std::string Issuer() const;
  std::vector<std::string> DnsNames() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  bool IsCa() const;

  x509_st* native() const { return cert_.get(); }

 private:
  friend absl::StatusOr<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem);
  explicit Certificate(std::shared_ptr<x509_st> c) : cert_(std::move(c)) {}
  std::shared_ptr<x509_st> cert_;
};

// Every CERTIFICATE block of a PEM bundle, in order; other block types are skipped.
// A block that is not a valid certificate is an error.
absl::StatusOr<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem);

// A set of certificates (roots or intermediates).
class CertPool {
 public:
  // Adds every certificate of the bundle that parses; returns how many were taken (0 means the
  // bundle held none: the caller decides whether that is "failed to append cert").
  int AppendCertsFromPem(std::string_view pem);
  void Add(const Certificate& cert) { certs_.push_back(cert); }
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  const std::vector<Certificate>& certs() const { return certs_; }

 private:
  std::vector<Certificate> certs_;
};

// Standard path validation of a server (leaf) certificate.
struct VerifyOptions {
  const CertPool* roots = nullptr;          // required
  const CertPool* intermediates = nullptr;  // optional
  std::string dns_name;                     // host name or IP literal to match; "" skips it
  // Check time; the current time when absent.
  std::optional<std::chrono::system_clock::time_point> at;
};
// OK when the leaf chains to a root through the intermediates, every certificate is valid at the
// time, the chain is fit for server authentication and the leaf names dns_name. Errors start
// with "x509: " ("x509: certificate signed by unknown authority", "x509: certificate is valid for
// a.example, not b.example", "x509: certificate has expired or is not yet valid: ...").
absl::Status VerifyCertificate(const Certificate& leaf, const VerifyOptions& opts);

// A client certificate and its private key, both PEM. The key is a secret: never logged.
struct KeyPair {
  std::string cert_pem;  // leaf first, then any intermediates
  std::string key_pem;
};

// Given the peer's chain (leaf first, as sent) and the server name of the handshake; a non-OK
// result aborts the handshake and becomes the handshake's error.
using VerifyPeerFunc = std::function<absl::Status(const std::vector<Certificate>& chain, std::string_view server_name)>;

struct TlsConfig {
  // Trusted roots. When null: the system roots if use_system_roots, else nothing is trusted.
  std::shared_ptr<const CertPool> roots;
  bool use_system_roots = false;
  // Name for SNI and verification; empty means the host dialled.
  std::string server_name;
  std::optional<KeyPair> client_cert;
  // Replaces the library's chain and host check (runs after the handshake's own checks are off).
  VerifyPeerFunc verify_peer;
  // Skips every check of the peer. For tests only.
  bool insecure_skip_verify = false;
  // TLS1.2 = 0x0303, TLS1.3 = 0x0304.
  int min_version = 0x0303;
  // ALPN protocols to offer (empty: none).
  std::vector<std::string> alpn;
};

// A compiled TlsConfig (an OpenSSL context): build once, share across connections.
class TlsClientContext {
 public:
  // Fails on a client key pair that does not load or match.
  static absl::StatusOr<std::shared_ptr<TlsClientContext>> New(TlsConfig config);
  ~TlsClientContext();

  // Runs the client handshake over `raw` (which it takes over) for `server_name` (the config's
  // name wins when set). Bounded by ctx; on failure `raw` is closed.
  absl::StatusOr<ConnPtr> Handshake(const base::Context& ctx, ConnPtr raw, std::string_view server_name) const;

  const TlsConfig& config() const { return config_; }

 private:
  TlsClientContext() = default;
  TlsConfig config_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net

#endif  // PLATFORM_NET_TLS_H_

#include "platform/net/certs.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/base/status.h"
#include "platform/net/openssl_error.h"

namespace net {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

absl::StatusOr<Ptr<X509>> ParseCert(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return OpenSslError("parse issuer certificate");
  return cert;
}

absl::StatusOr<Ptr<EVP_PKEY>> ParseKey(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The key text is secret: the error names no part of it.
  if (!key) return OpenSslError("parse issuer private key");
  return key;
}

absl::Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return OpenSslError(fmt::format("certificate extension {}", OBJ_nid2sn(nid)));
  if (X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("add certificate extension");
  return absl::OkStatus();
}

absl::StatusOr<CertKey> Build(const CertRequest& req, X509* issuer_cert, EVP_PKEY* issuer_key) {
  Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSslError("generate key");
  Ptr<X509> cert(X509_new());
  if (!cert) return OpenSslError("new certificate");
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return OpenSslError("serial number");
  serial_bytes[0] &= 0x7f;  // keep it positive
  Ptr<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));

  // Back-dated an hour so that small clock differences between peers do not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(req.validity).count()));
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& o : req.organizations) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  if (!req.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(req.common_name.c_str()), -1, -1, 0);
  }
  X509* issuer = issuer_cert != nullptr ? issuer_cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_basic_constraints, req.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_key_usage,
                         req.is_ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                                   : "critical,digitalSignature,keyEncipherment"));
  std::string eku;
  if (req.server_auth) eku = "serverAuth";
  if (req.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_ext_key_usage, eku));
  std::string san;
  for (const auto& d : req.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : req.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_subject_alt_name, san));
  RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash"));
  if (issuer_cert != nullptr) RETURN_IF_ERROR(AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always"));

  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : key.get();
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) return OpenSslError("sign certificate");

  CertKey out;
  Ptr<BIO> cbio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cbio.get(), cert.get()) != 1) return OpenSslError("encode certificate");
  out.cert_pem = BioText(cbio.get());
  Ptr<BIO> kbio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("encode private key");
  }
  out.key_pem = BioText(kbio.get());
  return out;
}

}  // namespace

absl::StatusOr<CertKey> GenerateSelfSigned(const CertRequest& request) { return Build(request, nullptr, nullptr); }

absl::StatusOr<CertKey> GenerateSigned(const CertRequest& request, const CertKey& issuer) {
  ASSIGN_OR_RETURN(Ptr<X509> cert, ParseCert(issuer.cert_pem));
  ASSIGN_OR_RETURN(Ptr<EVP_PKEY> key, ParseKey(issuer.key_pem));
  if (X509_check_private_key(cert.get(), key.get()) != 1) return OpenSslError("issuer key does not match certificate");
  return Build(request, cert.get(), key.get());
}

absl::StatusOr<CertKey> GenerateCA(const std::string& common_name) {
  CertRequest r;
  r.common_name = common_name;
  r.is_ca = true;
  r.validity = std::chrono::hours(24 * 3650);
  return GenerateSelfSigned(r);
}

absl::StatusOr<CertKey> GenerateServerCert(const CertKey& ca, const std::string& common_name,
                                           const std::vector<std::string>& dns_names,
                                           const std::vector<std::string>& ip_addresses) {
  CertRequest r;
  r.common_name = common_name;
  r.dns_names = dns_names;
  r.ip_addresses = ip_addresses;
  r.server_auth = true;
  return GenerateSigned(r, ca);
}

absl::StatusOr<CertKey> GenerateClientCert(const CertKey& ca, const std::string& user,
                                           const std::vector<std::string>& groups) {
  CertRequest r;
  r.common_name = user;
  r.organizations = groups;
  r.client_auth = true;
  return GenerateSigned(r, ca);
}

}  // namespace net

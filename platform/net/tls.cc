#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "platform/base/status.h"
#include "platform/net/openssl_error.h"
#include "platform/base/mutex.h"

namespace net {

namespace {

std::shared_ptr<X509> Own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool IsIpLiteral(std::string_view name) {
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Names(const Certificate& c) {
  std::vector<std::string> names = c.DnsNames();
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Go-style texts for OpenSSL verification results.
absl::Status VerifyError(long code, const Certificate* leaf, std::string_view host) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::string names = leaf ? Names(*leaf) : "";
      if (names.empty()) return base::Errorf("x509: certificate is not valid for any names, but wanted to match {}", host);
      return base::Errorf("x509: certificate is valid for {}, not {}", names, host);
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return base::Errorf("x509: certificate has expired or is not yet valid: {}", X509_verify_cert_error_string(code));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return base::Error("x509: certificate signed by unknown authority");
    case X509_V_ERR_INVALID_PURPOSE:
      return base::Error("x509: certificate specifies an incompatible key usage");
    default:
      return base::Errorf("x509: {}", X509_verify_cert_error_string(code));
  }
}

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

StorePtr BuildStore(const CertPool* roots) {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (roots) {
    for (const auto& c : roots->certs()) X509_STORE_add_cert(store.get(), c.native());
  }
  return store;
}

// Names the verification must match: IP literals as addresses, everything else as DNS names.
bool SetHost(X509_VERIFY_PARAM* param, std::string_view host) {
  std::string h(host);
  if (IsIpLiteral(h)) return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, h.data(), h.size()) == 1;
}

}  // namespace

// ---- Certificate --------------------------------------------------------------------------------

absl::StatusOr<Certificate> Certificate::FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return base::Errorf("x509: malformed certificate: {}", OpenSslErrorText());
  return Certificate(Own(x));
}

absl::StatusOr<Certificate> Certificate::FromPem(std::string_view pem) {
  ASSIGN_OR_RETURN(auto certs, ParseCertificatesPem(pem));
  if (certs.empty()) return base::Error("x509: no CERTIFICATE block in PEM data");
  return certs.front();
}

std::string Certificate::Der() const {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert_.get(), &buf);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string Certificate::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

namespace {
std::string NameString(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}
}  // namespace

std::string Certificate::Subject() const { return NameString(X509_get_subject_name(cert_.get())); }
std::string Certificate::Issuer() const { return NameString(X509_get_issuer_name(cert_.get())); }

std::vector<std::string> Certificate::DnsNames() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = gn->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        out.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::chrono::system_clock::time_point Certificate::NotBefore() const { return AsnTime(X509_get0_notBefore(cert_.get())); }
std::chrono::system_clock::time_point Certificate::NotAfter() const { return AsnTime(X509_get0_notAfter(cert_.get())); }
bool Certificate::IsCa() const { return X509_check_ca(cert_.get()) != 0; }

absl::StatusOr<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem) {
  std::vector<Certificate> out;
  std::string_view rest = pem;
  constexpr std::string_view kBegin = "-----BEGIN ";
  while (true) {
    size_t b = rest.find(kBegin);
    if (b == std::string_view::npos) break;
    size_t label_end = rest.find("-----", b + kBegin.size());
    if (label_end == std::string_view::npos) break;
    std::string_view label = rest.substr(b + kBegin.size(), label_end - b - kBegin.size());
    std::string end_marker = "-----END " + std::string(label) + "-----";
    size_t e = rest.find(end_marker, label_end);
    if (e == std::string_view::npos) return base::Errorf("x509: PEM block {} is not terminated", label);
    std::string_view block = rest.substr(b, e + end_marker.size() - b);
    rest = rest.substr(e + end_marker.size());
    if (label != "CERTIFICATE") continue;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) return base::Errorf("x509: malformed certificate: {}", OpenSslErrorText());
    out.push_back(Certificate(Own(x)));
  }
  return out;
}

int CertPool::AppendCertsFromPem(std::string_view pem) {
  // Like Go's pool: take every block that parses, skip the rest.
  int taken = 0;
  std::string_view rest = pem;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  while (true) {
    size_t b = rest.find(kBegin);
    if (b == std::string_view::npos) break;
    size_t e = rest.find(kEnd, b);
    if (e == std::string_view::npos) break;
    auto cert = Certificate::FromPem(rest.substr(b, e + kEnd.size() - b));
    rest = rest.substr(e + kEnd.size());
    if (!cert.ok()) continue;
    certs_.push_back(*cert);
    ++taken;
  }
  return taken;
}

absl::Status VerifyCertificate(const Certificate& leaf, const VerifyOptions& opts) {
  StorePtr store = BuildStore(opts.roots);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (opts.intermediates) {
    for (const auto& c : opts.intermediates->certs()) sk_X509_push(untrusted.get(), c.native());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.native(), untrusted.get()) != 1) {
    return base::Errorf("x509: {}", OpenSslErrorText());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (opts.at) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*opts.at));
  if (!opts.dns_name.empty() && !SetHost(param, opts.dns_name)) {
    return base::Errorf("x509: cannot check host name {}", opts.dns_name);
  }
  if (X509_verify_cert(ctx.get()) == 1) return absl::OkStatus();
  return VerifyError(X509_STORE_CTX_get_error(ctx.get()), &leaf, opts.dns_name);
}

// ---- TLS connections ----------------------------------------------------------------------------

namespace {

const base::Context& DoneContext() {
  static const base::Context* done = [] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    return new base::Context(ctx);
  }();
  return *done;
}

// TLS over any Conn through a pair of memory BIOs: OpenSSL never touches the socket, so the
// inner connection's Context-bounded I/O applies to every byte. ssl_mu_ guards the SSL object;
// write_mu_ keeps records in order when a reader flushes protocol bytes while a writer writes.
class TlsConn : public Conn {
 public:
  TlsConn(SSL* ssl, ConnPtr raw) : ssl_(ssl), raw_(std::move(raw)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
  }
  ~TlsConn() override { SSL_free(ssl_); }

  absl::Status Handshake(const base::Context& ctx) {
    for (;;) {
      int r;
      int err;
      {
        base::MutexLock l(&ssl_mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
      }
      RETURN_IF_ERROR(Flush(ctx));
      if (r == 1) return absl::OkStatus();
      if (err == SSL_ERROR_WANT_READ) {
        absl::Status s = Fill(ctx);
        if (!s.ok()) {
          if (IsEof(s)) return base::Error("tls: handshake: remote closed the connection (EOF)");
          return s;
        }
        continue;
      }
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        std::optional<Certificate> leaf;
        if (!leaf_der_.empty()) {
          auto c = Certificate::FromDer(leaf_der_);
          if (c.ok()) leaf = *c;
        }
        return base::Wrap(VerifyError(vr, leaf ? &*leaf : nullptr, verify_name_), "tls: failed to verify certificate");
      }
      return base::Errorf("tls: handshake failure: {}", OpenSslErrorText());
    }
  }

  static std::string DerOf(X509* x) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(buf);
    X509_free(x);
    return out;
  }

  std::vector<Certificate> PeerChain() {
    std::vector<Certificate> out;
    base::MutexLock l(&ssl_mu_);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      X509_up_ref(x);
      out.push_back(Certificate::FromDer(DerOf(x)).value());
    }
    return out;
  }

  absl::StatusOr<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    for (;;) {
      int r, err;
      {
        base::MutexLock l(&ssl_mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        // Reading may have queued protocol bytes (a key update reply, an alert) for the peer.
        RETURN_IF_ERROR(Flush(ctx));
        return static_cast<size_t>(r);
      }
      if (err == SSL_ERROR_ZERO_RETURN) return EofError();
      if (err == SSL_ERROR_WANT_READ) {
        RETURN_IF_ERROR(Flush(ctx));
        RETURN_IF_ERROR(Fill(ctx));
        continue;
      }
      return base::Errorf("tls: read: {}", OpenSslErrorText());
    }
  }

  absl::Status Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      int r, err;
      {
        base::MutexLock l(&ssl_mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        err = SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        RETURN_IF_ERROR(Flush(ctx));
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        RETURN_IF_ERROR(Flush(ctx));
        RETURN_IF_ERROR(Fill(ctx));
        continue;
      }
      return base::Errorf("tls: write: {}", OpenSslErrorText());
    }
    return absl::OkStatus();
  }

  void Close() override { raw_->Close(); }
  absl::Status CloseWrite() override {
    {
      base::MutexLock l(&ssl_mu_);
      SSL_shutdown(ssl_);
    }
    RETURN_IF_ERROR(Flush(DoneContext()));
    return raw_->CloseWrite();
  }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }

  bool IdleBroken() override {
    // TLS 1.3 servers may send session tickets after the handshake; those bytes are not a reason
    // to drop the connection, so process what is there without blocking and look at the result.
    for (int i = 0; i < 4; ++i) {
      {
        base::MutexLock l(&ssl_mu_);
        if (SSL_pending(ssl_) > 0) return true;
      }
      if (!raw_->IdleBroken()) return false;
      char buf[4096];
      auto n = raw_->Read(DoneContext(), buf, sizeof buf);
      if (!n.ok()) return true;
      base::MutexLock l(&ssl_mu_);
      BIO_write(rbio_, buf, static_cast<int>(*n));
      char probe;
      ERR_clear_error();
      int r = SSL_read(ssl_, &probe, 1);
      if (r > 0 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return true;
    }
    return true;
  }

  void set_verify_name(std::string n) { verify_name_ = std::move(n); }
  // Keeps the peer's leaf as the verifier saw it, for the error text of a failed handshake.
  void set_leaf_der(std::string der) { leaf_der_ = std::move(der); }

 private:
  // Sends whatever OpenSSL has queued for the network.
  absl::Status Flush(const base::Context& ctx) {
    base::MutexLock w(&write_mu_);
    std::string out;
    {
      base::MutexLock l(&ssl_mu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) return absl::OkStatus();
      out.resize(pending);
      BIO_read(wbio_, out.data(), static_cast<int>(pending));
    }
    return raw_->Write(ctx, out);
  }

  // Reads one chunk from the network into OpenSSL.
  absl::Status Fill(const base::Context& ctx) {
    char buf[17 * 1024];
    ASSIGN_OR_RETURN(size_t n, raw_->Read(ctx, buf, sizeof buf));
    base::MutexLock l(&ssl_mu_);
    BIO_write(rbio_, buf, static_cast<int>(n));
    return absl::OkStatus();
  }

  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  ConnPtr raw_;
  base::Mutex ssl_mu_;
  base::Mutex write_mu_;
  std::string verify_name_;
  std::string leaf_der_;
};

int RecordLeaf(int ok, X509_STORE_CTX* sctx) {
  if (X509_STORE_CTX_get_error_depth(sctx) == 0 || !ok) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* conn = ssl ? static_cast<TlsConn*>(SSL_get_app_data(ssl)) : nullptr;
    if (conn) {
      if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
        X509_up_ref(leaf);
        conn->set_leaf_der(TlsConn::DerOf(leaf));
      }
    }
  }
  return ok;
}

}  // namespace

struct TlsClientContext::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

TlsClientContext::~TlsClientContext() = default;

absl::StatusOr<std::shared_ptr<TlsClientContext>> TlsClientContext::New(TlsConfig config) {
  std::shared_ptr<TlsClientContext> out(new TlsClientContext());
  out->impl_ = std::make_unique<Impl>();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Errorf("tls: {}", OpenSslErrorText());
  out->impl_->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, std::max(config.min_version, TLS1_2_VERSION));
  // An idle pooled connection gives its 16 KiB read and write buffers back until its next
  // request: a transport keeps up to a hundred or so idle connections per host.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  bool library_checks = !config.insecure_skip_verify && !config.verify_peer;
  if (library_checks) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RecordLeaf);
    if (config.roots) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (const auto& c : config.roots->certs()) X509_STORE_add_cert(store, c.native());
    }
    if (config.use_system_roots) SSL_CTX_set_default_verify_paths(ctx);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (config.client_cert) {
    const KeyPair& kp = *config.client_cert;
    auto certs = ParseCertificatesPem(kp.cert_pem);
    if (!certs.ok() || certs->empty()) return base::Error("tls: failed to find any PEM data in certificate input");
    if (SSL_CTX_use_certificate(ctx, (*certs)[0].native()) != 1) {
      return base::Errorf("tls: cannot use client certificate: {}", OpenSslErrorText());
    }
    for (size_t i = 1; i < certs->size(); ++i) SSL_CTX_add1_chain_cert(ctx, (*certs)[i].native());
    BIO* bio = BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();  // never let key parsing details (or bytes) reach a message
    if (!key) return base::Error("tls: failed to find any PEM data in key input");
    int ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return base::Error("tls: private key does not match public key");
    }
  }
  if (!config.alpn.empty()) {
    std::string wire;
    for (const auto& p : config.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  out->config_ = std::move(config);
  return out;
}

absl::StatusOr<ConnPtr> TlsClientContext::Handshake(const base::Context& ctx, ConnPtr raw,
                                                    std::string_view server_name) const {
  std::string name = config_.server_name.empty() ? std::string(server_name) : config_.server_name;
  bool library_checks = !config_.insecure_skip_verify && !config_.verify_peer;
  if (name.empty() && !config_.insecure_skip_verify) {
    raw->Close();
    return base::Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  SSL* ssl = SSL_new(impl_->ctx);
  if (!ssl) {
    raw->Close();
    return base::Errorf("tls: {}", OpenSslErrorText());
  }
  auto conn = std::make_unique<TlsConn>(ssl, std::move(raw));
  conn->set_verify_name(name);
  SSL_set_app_data(ssl, conn.get());
  SSL_set_connect_state(ssl);
  if (!name.empty() && !IsIpLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (library_checks && !SetHost(SSL_get0_param(ssl), name)) {
    conn->Close();
    return base::Errorf("tls: invalid server name {}", name);
  }
  absl::Status s = conn->Handshake(ctx);
  if (!s.ok()) {
    conn->Close();
    return s;
  }
  if (config_.verify_peer && !config_.insecure_skip_verify) {
    absl::Status v = config_.verify_peer(conn->PeerChain(), name);
    if (!v.ok()) {
      conn->Close();
      return v;
    }
  }
  return ConnPtr(std::move(conn));
}

}  // namespace net

#include "platform/net/tls.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"
#include "platform/net/testing_util.h"

namespace net {
namespace {

using net::testing::ReadFile;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    pki_ = new net::testing::Pki(net::testing::MakePki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static net::testing::TempDir* dir_;
  static net::testing::Pki* pki_;
};
net::testing::TempDir* TlsTest::dir_;
net::testing::Pki* TlsTest::pki_;

TEST_F(TlsTest, PoolCountsCertificatesTaken) {
  ASSERT_FALSE(pki_->ca_crt.empty()) << "openssl could not make the test PKI";
  std::string bundle = ReadFile(pki_->ca_crt) + "junk between blocks\n" + ReadFile(pki_->server_key) +
                       ReadFile(pki_->other_ca_crt) +
                       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  CertPool pool;
  EXPECT_EQ(pool.AppendCertsFromPem(bundle), 2);
  EXPECT_EQ(pool.size(), 2u);
  CertPool empty;
  EXPECT_EQ(empty.AppendCertsFromPem("no pem here"), 0);
  EXPECT_EQ(empty.AppendCertsFromPem(ReadFile(pki_->server_key)), 0);
  // The strict parser refuses a damaged block rather than skipping it.
  EXPECT_FALSE(ParseCertificatesPem(bundle).ok());
  auto certs = ParseCertificatesPem(ReadFile(pki_->server_crt) + ReadFile(pki_->ca_crt));
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].DnsNames(), (std::vector<std::string>{"localhost", "service.test", "127.0.0.1"}));
  EXPECT_TRUE((*certs)[1].IsCa());
  EXPECT_EQ(Certificate::FromDer((*certs)[0].Der())->Pem(), (*certs)[0].Pem());
}

TEST_F(TlsTest, VerifiesPathsLikeGo) {
  ASSERT_FALSE(pki_->ca_crt.empty());
  auto leaf = Certificate::FromPem(ReadFile(pki_->leaf2_crt));
  ASSERT_TRUE(leaf.ok());
  CertPool roots, inters, wrong_roots;
  roots.AppendCertsFromPem(ReadFile(pki_->root2_crt));
  inters.AppendCertsFromPem(ReadFile(pki_->inter_crt));
  wrong_roots.AppendCertsFromPem(ReadFile(pki_->ca_crt));
  auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  struct Case {
    std::string name;
    const CertPool* roots;
    const CertPool* inters;
    std::string host;
    std::optional<std::chrono::system_clock::time_point> at;
    std::string want;  // "" = OK, else a prefix of the error
  } cases[] = {
      {"chain through intermediate", &roots, &inters, "leaf.test", std::nullopt, ""},
      {"no host check", &roots, &inters, "", std::nullopt, ""},
      {"missing intermediate", &roots, nullptr, "leaf.test", std::nullopt, "x509: certificate signed by unknown authority"},
      {"other root", &wrong_roots, &inters, "leaf.test", std::nullopt, "x509: certificate signed by unknown authority"},
      {"wrong host", &roots, &inters, "other.test", std::nullopt, "x509: certificate is valid for leaf.test, not other.test"},
      {"expired", &roots, &inters, "leaf.test", later, "x509: certificate has expired or is not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyOptions o;
    o.roots = c.roots;
    o.intermediates = c.inters;
    o.dns_name = c.host;
    o.at = c.at;
    absl::Status s = VerifyCertificate(*leaf, o);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_TRUE(base::Message(s).starts_with(c.want)) << s;
    }
  }
  // A server certificate used as a root for itself is not a CA chain.
  auto server = Certificate::FromPem(ReadFile(pki_->server_crt));
  VerifyOptions o;
  o.roots = &roots;
  o.dns_name = "127.0.0.1";
  EXPECT_FALSE(VerifyCertificate(*server, o).ok());
}

TEST_F(TlsTest, RefusesBadClientKeyPairWithoutLeakingKey) {
  ASSERT_FALSE(pki_->ca_crt.empty());
  TlsConfig cfg;
  cfg.client_cert = KeyPair{ReadFile(pki_->client_crt), ReadFile(pki_->server_key)};
  auto ctx = TlsClientContext::New(cfg);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(base::Message(ctx.status()), "tls: private key does not match public key");
  cfg.client_cert = KeyPair{ReadFile(pki_->client_crt), "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n"};
  ctx = TlsClientContext::New(cfg);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(base::Message(ctx.status()).find("c2VjcmV0"), std::string_view::npos);
  cfg.client_cert = KeyPair{ReadFile(pki_->client_crt), ReadFile(pki_->client_key)};
  EXPECT_TRUE(TlsClientContext::New(cfg).ok());
}

}  // namespace
}  // namespace net

#include "platform/net/certs.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace net {
namespace {

std::unique_ptr<X509, decltype(&X509_free)> Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {cert, X509_free};
}

// Verifies `leaf` against `ca` as a TLS peer would, with the given purpose.
int Verify(const std::string& ca, const std::string& leaf, int purpose) {
  auto root = Parse(ca);
  auto cert = Parse(leaf);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  int ok = X509_verify_cert(ctx);
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return err;
}

TEST(CertsTest, ServerAndClientCertificatesChainToTheirCA) {
  auto ca = GenerateCA("test-ca");
  ASSERT_TRUE(ca.ok()) << ca.status();
  auto server = GenerateServerCert(*ca, "sim", {"localhost", "api.example"}, {"127.0.0.1", "::1"});
  ASSERT_TRUE(server.ok()) << server.status();
  auto client = GenerateClientCert(*ca, "alice", {"system:masters", "devs"});
  ASSERT_TRUE(client.ok()) << client.status();

  EXPECT_EQ(Verify(ca->cert_pem, server->cert_pem, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(Verify(ca->cert_pem, client->cert_pem, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  // Each certificate is usable only for its own side.
  EXPECT_NE(Verify(ca->cert_pem, client->cert_pem, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  // A different CA does not vouch for them.
  auto other = GenerateCA("other-ca");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(Verify(other->cert_pem, server->cert_pem, X509_PURPOSE_SSL_SERVER), X509_V_OK);

  auto cert = Parse(server->cert_pem);
  EXPECT_EQ(X509_check_host(cert.get(), "api.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "other.example", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "10.0.0.1", 0), 0);

  auto ccert = Parse(client->cert_pem);
  char buf[256];
  X509_NAME* subject = X509_get_subject_name(ccert.get());
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "alice");
  int idx = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
  ASSERT_GE(idx, 0);
  EXPECT_GE(X509_NAME_get_index_by_NID(subject, NID_organizationName, idx), 0) << "both groups present";
  EXPECT_NE(client->key_pem.find("PRIVATE KEY"), std::string::npos);
}

TEST(CertsTest, IssuerMustBeUsable) {
  auto ca = GenerateCA("ca");
  auto other = GenerateCA("other");
  ASSERT_TRUE(ca.ok() && other.ok());
  CertKey mismatched{ca->cert_pem, other->key_pem};
  EXPECT_FALSE(GenerateClientCert(mismatched, "bob", {}).ok());
  EXPECT_FALSE(GenerateClientCert(CertKey{"not pem", ca->key_pem}, "bob", {}).ok());
  auto bad_key = GenerateClientCert(CertKey{ca->cert_pem, "-----BEGIN PRIVATE KEY-----\nsecretbits\n"}, "bob", {});
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(std::string(bad_key.status().message()).find("secretbits"), std::string::npos);
  CertRequest bad_ip;
  bad_ip.common_name = "x";
  bad_ip.ip_addresses = {"not-an-ip"};
  EXPECT_FALSE(GenerateSigned(bad_ip, *ca).ok());
}

}  // namespace
}  // namespace net

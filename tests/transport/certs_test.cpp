#include "support/certs.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace quenlox::testing {
namespace {

// The certificates the transport tests rely on must pass or fail OpenSSL's own chain check for the right reason.
int verify(const TestCert& leaf, const TestCert& anchor, const char* host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor.cert.get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(context), host, 0);
  X509_verify_cert(context);
  int result = X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return result;
}

TEST(TestCerts, ChainNamesAndValidity) {
  TestCert ca = make_self_signed(CertSpec().common("test CA").ca());
  TestCert leaf = make_issued(CertSpec().dns("localhost").ip("127.0.0.1"), ca);
  EXPECT_EQ(verify(leaf, ca, "localhost"), X509_V_OK);
  EXPECT_EQ(verify(leaf, ca, "example.org"), X509_V_ERR_HOSTNAME_MISMATCH);
  TestCert expired = make_issued(CertSpec().dns("localhost").expired(), ca);
  EXPECT_EQ(verify(expired, ca, "localhost"), X509_V_ERR_CERT_HAS_EXPIRED);
  TestCert rsa = make_self_signed(CertSpec().rsa());
  EXPECT_EQ(EVP_PKEY_get_base_id(rsa.key.get()), EVP_PKEY_RSA);
}

TEST(TestCerts, PemAndDerOfOneCertificate) {
  TestCert cert = make_self_signed(CertSpec());
  EXPECT_TRUE(cert.cert_pem().starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(cert.key_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  std::vector<std::uint8_t> der = cert.der();
  const unsigned char* cursor = der.data();
  X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(X509_cmp(parsed.get(), cert.cert.get()), 0);
}

TEST(TempDir, WritesFilesAndRemovesThemAll) {
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    std::string path = dir.write("a.pem", "text");
    std::ifstream file(path);
    std::stringstream read;
    read << file.rdbuf();
    EXPECT_EQ(read.str(), "text");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace quenlox::testing

#pragma once

// Keys and X.509 certificates made at test time with OpenSSL, so that no private key is ever committed.
//
//   TestCert ca = make_self_signed(CertSpec().common("test CA").ca());
//   TestCert leaf = make_issued(CertSpec().dns("localhost").ip("127.0.0.1"), ca);
//   TestCert expired = make_self_signed(CertSpec().dns("elsewhere.example").expired().rsa());
//   TempDir dir;  std::string path = dir.write("ca.pem", ca.cert_pem());
//
// Leaf certificates carry what a TLS server certificate needs to pass a standard chain check (key usage, the
// serverAuth extended key usage, subject alternative names, key identifiers); CA certificates carry
// basicConstraints CA:TRUE and keyCertSign.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quenlox::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class KeyType { Ec, Rsa };  // P-256 or RSA 2048

// A fresh private key; aborts the test program if OpenSSL cannot make one.
PkeyPtr make_key(KeyType type = KeyType::Ec);

// What a certificate is made of. The validity window is relative to now: an expired certificate has both in the past.
struct CertSpec {
  std::string common_name = "quenlox test";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries, as text ("127.0.0.1", "::1")
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::days(30);
  bool is_ca = false;
  KeyType key_type = KeyType::Ec;

  // Chainable setters (g++ 12 warns about designated initializers that leave members out).
  CertSpec& common(std::string name) { return common_name = std::move(name), *this; }
  CertSpec& dns(std::string name) { return dns_names.push_back(std::move(name)), *this; }
  CertSpec& ip(std::string address) { return ip_addresses.push_back(std::move(address)), *this; }
  CertSpec& valid(std::chrono::seconds from, std::chrono::seconds until) {
    return not_before = from, not_after = until, *this;
  }
  CertSpec& expired() { return valid(-std::chrono::days(2), -std::chrono::days(1)); }
  CertSpec& ca() { return is_ca = true, *this; }
  CertSpec& rsa() { return key_type = KeyType::Rsa, *this; }
};

// A certificate with its private key, both owned.
struct TestCert {
  X509Ptr cert;
  PkeyPtr key;

  std::string cert_pem() const;
  std::string key_pem() const;  // unencrypted PKCS#8
  std::vector<std::uint8_t> der() const;
};

TestCert make_self_signed(const CertSpec& wanted);
// Signed by the issuer's key, with the issuer's subject as issuer name.
TestCert make_issued(const CertSpec& wanted, const TestCert& issuer);

// A private temporary directory, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes the file (replacing it) and returns its full path.
  std::string write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

}  // namespace quenlox::testing

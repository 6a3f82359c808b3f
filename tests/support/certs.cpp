/*
 * Builds test keys and X.509 certificates with OpenSSL and writes files into a temporary
 * directory. make_cert fills a v3 certificate from a CertSpec and names it after, and signs it
 * with, either the issuer's certificate and key or its own. It adds CA or server-leaf extensions.
 * OpenSSL failures print the queued error and abort, while TempDir throws.
 */
#include "support/certs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace quenlox::testing {

namespace {

// Takes the earliest error off OpenSSL's queue. Aborting, not throwing, ends the test binary at
// the first failed call.
[[noreturn]] void fail(std::string_view what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  fmt::print(stderr, "certs: {} failed: {}\n", what, text);
  std::abort();
}

void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// The pointer belongs to the BIO, so the string must be built before BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Builds the extension from its text form, using the context for the issuer and subject, and frees
// this copy once it is added.
void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, extension, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(extension);
}

// Builds and signs one certificate; a self-signed one passes issuer == nullptr.
TestCert make_cert(const CertSpec& wanted, const TestCert* issuer) {
  TestCert out{X509Ptr(X509_new()), make_key(wanted.key_type)};
  X509* cert = out.cert.get();
  check(cert != nullptr, "X509_new");
  // Version 2 is the zero-based code for X.509 v3, needed for the extensions below.
  check(X509_set_version(cert, 2) == 1, "X509_set_version");

  BIGNUM* serial = BN_new();
  // 63 random bits keep the serial positive and within eight bytes.
  check(serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  check(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr, "BN_to_ASN1_INTEGER");
  BN_free(serial);

  // Both bounds are offsets from now in seconds, which is how X509_gmtime_adj reads the spec's
  // counts; negative counts fall in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(wanted.not_before.count())) != nullptr,
        "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(wanted.not_after.count())) != nullptr, "notAfter");
  check(X509_set_pubkey(cert, out.key.get()) == 1, "X509_set_pubkey");

  X509_NAME* subject = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1, -1,
                                   0) == 1,
        "subject");
  // A self-signed certificate is its own signer: its issuer name equals its subject and its own
  // key signs it.
  X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");

  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
  if (wanted.is_ca) {
    add_extension(cert, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &context, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_extension(cert, &context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, &context, NID_key_usage,
                  wanted.key_type == KeyType::Rsa ? "critical,digitalSignature,keyEncipherment"
                                                : "critical,digitalSignature");
    add_extension(cert, &context, NID_ext_key_usage, "serverAuth");
  }
  std::string names;
  for (const std::string& name : wanted.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : wanted.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) add_extension(cert, &context, NID_subject_alt_name, names);
  add_extension(cert, &context, NID_subject_key_identifier, "hash");
  // keyid:always takes the identifier from the issuer certificate in the context; self-signed
  // certificates skip it.
  if (issuer != nullptr) add_extension(cert, &context, NID_authority_key_identifier, "keyid:always");

  check(X509_sign(cert, signing_key, EVP_sha256()) > 0, "X509_sign");
  return out;
}

}  // namespace

PkeyPtr make_key(KeyType type) {
  // RSA keys are 2048 bits; the other type is EC on P-256.
  EVP_PKEY* key = type == KeyType::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return PkeyPtr(key);
}

std::string TestCert::cert_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert.get()) == 1, "PEM_write_bio_X509");
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string TestCert::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::vector<std::uint8_t> TestCert::der() const {
  unsigned char* data = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, so it is released with
  // OPENSSL_free.
  int length = i2d_X509(cert.get(), &data);
  check(length > 0, "i2d_X509");
  std::vector<std::uint8_t> out(data, data + length);
  OPENSSL_free(data);
  return out;
}

TestCert make_self_signed(const CertSpec& wanted) { return make_cert(wanted, nullptr); }

TestCert make_issued(const CertSpec& wanted, const TestCert& issuer) { return make_cert(wanted, &issuer); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenlox-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  std::string full = path_ + "/" + std::string(name);
  std::ofstream file(full, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // The flush makes a failed open or write throw here.
  if (!file.flush()) throw std::runtime_error("cannot write " + full);
  return full;
}

}  // namespace quenlox::testing

/*
 * Computes SHA-1 or SHA-256 digests with one OpenSSL call each and renders bytes and thumbprints
 * as colon-joined upper-case hex.
 */
#include "transport/digest.hpp"

#include <openssl/sha.h>

namespace quenlox {

std::size_t digest_length(DigestAlgorithm algorithm) {
  // Any value other than Sha1 is treated as Sha256.
  return algorithm == DigestAlgorithm::Sha1 ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH;
}

Digest digest_of(DigestAlgorithm algorithm, std::span<const std::uint8_t> data) {
  Digest out;
  if (algorithm == DigestAlgorithm::Sha1) {
    SHA1(data.data(), data.size(), out.bytes.data());
  } else {
    SHA256(data.data(), data.size(), out.bytes.data());
  }
  out.length = digest_length(algorithm);
  return out;
}

std::string hex_colon(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte takes two digits, and every byte after the first also takes a colon: 3 bytes give 3
  // × 3 − 1 = 8 characters, as in "AB:CD:EF".
  out.reserve(bytes.empty() ? 0 : bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(':');
    // The high nibble comes first.
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string thumbprint_text(const Thumbprint& thumbprint) {
  std::string out(thumbprint.name);
  out.push_back(':');
  out += hex_colon(thumbprint.digest);
  return out;
}

}  // namespace quenlox

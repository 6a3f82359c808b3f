/*
 * Turns hex thumbprint text into a Thumbprint of raw digest bytes, and digests DER certificates
 * with digest_of, either to print the digest or to compare it with a pin.
 */
#include "transport/thumbprint.hpp"

#include <algorithm>

namespace quenlox {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::expected<Thumbprint, TlsError> parse_thumbprint(DigestAlgorithm algorithm, std::string_view name,
                                                     std::string_view text) {
  const std::size_t digits = digest_length(algorithm) * 2;
  const auto failure = [&] { return std::unexpected(TlsError::bad_thumbprint(std::string(text), name, digits)); };
  std::string hex;
  // Colons are dropped wherever they stand, so pairs need no separators and a colon may even split
  // a pair.
  std::copy_if(text.begin(), text.end(), std::back_inserter(hex), [](char c) { return c != ':'; });
  // Checking the length first leaves hex with an even size, so hex[i + 1] below always exists; on
  // failure the error keeps the text with its colons.
  if (hex.size() != digits) return failure();
  Thumbprint out{{}, algorithm, name};
  out.digest.reserve(digits / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]);
    int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return failure();
    // For the pair 'a','F' this is 10<<4 | 15 = 0xAF.
    out.digest.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::string sha1_thumbprint_text(std::span<const std::uint8_t> der) {
  return hex_colon(digest_of(DigestAlgorithm::Sha1, der).view());
}

std::string sha256_thumbprint_text(std::span<const std::uint8_t> der) {
  return hex_colon(digest_of(DigestAlgorithm::Sha256, der).view());
}

bool thumbprint_matches(const Thumbprint& thumbprint, std::span<const std::uint8_t> der) {
  Digest digest = digest_of(thumbprint.algorithm, der);
  // ranges::equal also compares lengths, so a digest of another size never matches.
  return std::ranges::equal(digest.view(), thumbprint.digest);
}

}  // namespace quenlox

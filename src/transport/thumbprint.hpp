#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "transport/digest.hpp"
#include "transport/tls_error.hpp"

namespace quenlox {

// Reads a thumbprint text for one algorithm: every ':' is dropped, and exactly twice the digest length in hex
// digits of either case must remain. Any other text is BadThumbprint holding the text as given.
std::expected<Thumbprint, TlsError> parse_thumbprint(DigestAlgorithm algorithm, std::string_view name,
                                                     std::string_view text);

// hex_colon of the SHA-1 or SHA-256 digest of a DER certificate, with no name in front.
std::string sha1_thumbprint_text(std::span<const std::uint8_t> der);
std::string sha256_thumbprint_text(std::span<const std::uint8_t> der);

// True exactly when the certificate's digest under the thumbprint's algorithm equals its digest.
bool thumbprint_matches(const Thumbprint& thumbprint, std::span<const std::uint8_t> der);

}  // namespace quenlox

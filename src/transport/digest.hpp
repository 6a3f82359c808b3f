#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlox {

// The digest of a thumbprint; each is a one-shot operation over the whole input.
enum class DigestAlgorithm { Sha1, Sha256 };

// Output length in bytes: 20 for Sha1, 32 for Sha256.
std::size_t digest_length(DigestAlgorithm algorithm);

// A digest in a 64-byte buffer of which the first `length` bytes count.
struct Digest {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t length = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

// One-shot digest of the whole input (which may be empty).
Digest digest_of(DigestAlgorithm algorithm, std::span<const std::uint8_t> data);

// A certificate digest with its algorithm and the algorithm's text name ("sha1" or "sha256").
struct Thumbprint {
  std::vector<std::uint8_t> digest;
  DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
  std::string_view name;  // static text

  friend bool operator==(const Thumbprint&, const Thumbprint&) = default;
};

// Two upper-case hex digits per byte, joined by ":"; no bytes give the empty text.
std::string hex_colon(std::span<const std::uint8_t> bytes);

// "{name}:{hex_colon(digest)}", the form a thumbprint takes in every message.
std::string thumbprint_text(const Thumbprint& thumbprint);

}  // namespace quenlox

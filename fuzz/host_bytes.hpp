/*
 * A Stream that hands out a fixed span of bytes in pieces of at most a set size and throws every
 * write away, so readers meet their input split at fuzzed places.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "transport/stream.hpp"

namespace quenlox::fuzzing {

// The host's bytes, handed out in pieces of a fuzzed size; writes vanish.
class HostBytes final : public Stream {
 public:
  HostBytes(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override {
    // The piece caps each read; once the bytes are spent, or with a piece of 0, it returns 0 and
    // leaves bytes_ as it was.
    const std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    if (n != 0) std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::expected<void, IoError> write_all(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
};

}  // namespace quenlox::fuzzing

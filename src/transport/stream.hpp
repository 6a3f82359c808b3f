#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "transport/io_error.hpp"

namespace quenlox {

// A blocking byte stream: a socket, a TLS session over its socket, or a scripted peer in tests.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most buffer.size() bytes; 0 means the peer ended the stream cleanly.
  virtual std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) = 0;
  virtual std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;

  // Fills the whole buffer, retrying interrupted reads; an end before that is UnexpectedEof.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> buffer);
};

}  // namespace quenlox

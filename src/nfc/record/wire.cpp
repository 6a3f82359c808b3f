/*
 * Implements the little-endian field codecs and the process stop they share. Every load or store
 * checks its field against the span first, and a field past the end writes a message through
 * write_stderr_line and aborts instead of returning an error.
 */
#include "nfc/record/wire.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "transcript/transcript.hpp"

namespace quenlox {

namespace {

void check_field(std::size_t size, std::size_t offset, std::size_t width) {
  // Two comparisons, so that offset + width cannot overflow: with size 44, offset 40 and width 8,
  // the test 44 - 40 = 4 < 8 stops the process.
  if (offset > size || size - offset < width) {
    invariant_broken(fmt::format("a field of {} bytes at offset {} lies past the {} bytes held", width, offset, size));
  }
}

}  // namespace

void invariant_broken(std::string_view what) {
  write_stderr_line(fmt::format("quenlox: {}", what));
  std::abort();
}

std::uint32_t load_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  check_field(bytes.size(), offset, 4);
  std::uint32_t value = 0;
  // Walks from the highest byte down, shifting each in below, so the byte at `offset` ends up
  // least significant.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}

std::uint64_t load_u64_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  check_field(bytes.size(), offset, 8);
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}

void store_u32_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  check_field(bytes.size(), offset, 4);
  // The lowest byte is stored first: 0x0a0b0c0d at offset 0 becomes 0d 0c 0b 0a.
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void store_u64_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
  check_field(bytes.size(), offset, 8);
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace quenlox

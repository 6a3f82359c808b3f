#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace quenlox {

// Big-endian field codecs of the NBD wire. A field outside its buffer is a bug of the caller, not of the peer: every
// length a peer announces is checked before a field is read, so the bounds check stops the process.
namespace be {

inline void check(std::size_t size, std::size_t at, std::size_t width) {
  if (at > size || size - at < width) std::abort();
}

template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  check(bytes.size(), at, sizeof(T));
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[at + i]);
  return value;
}

template <typename T>
void store(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  check(bytes.size(), at, sizeof(T));
  for (std::size_t i = sizeof(T); i-- > 0;) {
    bytes[at + i] = static_cast<std::uint8_t>(value & 0xFF);
    value = static_cast<T>(value >> 8);
  }
}

template <typename T>
void append(std::vector<std::uint8_t>& out, T value) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store<T>(out, at, value);
}

inline std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) { return load<std::uint16_t>(bytes, at); }
inline std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) { return load<std::uint32_t>(bytes, at); }
inline std::uint64_t u64(std::span<const std::uint8_t> bytes, std::size_t at) { return load<std::uint64_t>(bytes, at); }

}  // namespace be

}  // namespace quenlox

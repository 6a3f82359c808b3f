#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenlox {

// Stops the process: the caller broke an invariant that no input from the host can reach.
[[noreturn]] void invariant_broken(std::string_view what);

// Little-endian field codecs of NFC records and legacy messages. Every caller tests the buffer's length against its
// fixed size first, so a field past the end is a broken invariant, never a host's doing.
std::uint32_t load_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t load_u64_le(std::span<const std::uint8_t> bytes, std::size_t offset);
void store_u32_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);
void store_u64_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value);

// An allocator that leaves bytes unset: bytes from the host are read into the buffer right after it is made, so
// zero-filling up to a megabyte per chunk would be wasted work on the read path.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Owned bytes: record payloads, host texts, chunk data as it came on the wire, decoded chunks, replies to the client.
using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace quenlox

// decode_chunk over arbitrary wire bytes and chunk headers, with chunk_size bounded as the chunk placing bounds it
// (a chunk lies within its read, and a read is at most 1 MiB). The two decoding forms must agree, and a zlib chunk
// must decode as zlib's own inflater decodes it whenever that inflater takes it or the chunk is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "nfc/chunk.hpp"

namespace {

constexpr std::uint32_t kMaxReadLength = 1048576;

std::uint32_t word_at(const std::uint8_t* data) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlox;
  if (size < 9) return 0;
  const std::uint8_t mode = data[0];
  ChunkHeader header;
  // Mostly the three known codes, now and then any other.
  header.compression = (mode & 0x40) != 0 ? mode & 0x3F : mode & 0x03;
  // Small chunks mostly, to keep runs quick; any size up to a whole read when the fuzzer picks one.
  header.chunk_size = word_at(data + 1);
  if (header.chunk_size > kMaxReadLength) header.chunk_size %= 4097;
  header.chunk_offset = word_at(data + 5);
  std::span<const std::uint8_t> wire(data + 9, size - 9);
  // Real zlib streams too, of the fuzzed bytes, so that whole streams of the right or a wrong length are met; now
  // and then cut short or with one bit flipped at a place the chunk offset picks.
  std::vector<std::uint8_t> compressed;
  if (header.compression == chunk_code::kZlib && (mode & 0x20) != 0) {
    uLongf length = compressBound(static_cast<uLong>(wire.size()));
    compressed.resize(length);
    if (compress2(compressed.data(), &length, wire.data(), static_cast<uLong>(wire.size()), 1) != Z_OK) return 0;
    compressed.resize(length);
    if ((mode & 0x10) != 0) header.chunk_size = static_cast<std::uint32_t>(wire.size());
    const std::size_t at = header.chunk_offset % compressed.size();
    if ((mode & 0x08) != 0) compressed.resize(at);
    if ((mode & 0x04) != 0 && at < compressed.size()) compressed[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    wire = compressed;
  }
  // Let skipz streams through: their first word must repeat chunk_size.
  if ((mode & 0x80) != 0 && wire.size() >= 4 && word_at(wire.data()) <= kMaxReadLength) {
    header.chunk_size = word_at(wire.data());
  }

  auto owned = decode_chunk(header, wire);
  std::vector<std::uint8_t> placed(header.chunk_size, 0xA5);
  auto into = decode_chunk_into(header, wire, placed);
  if (owned.has_value() != into.has_value()) std::abort();
  if (owned) {
    if (owned->size() != header.chunk_size) std::abort();
    if (!owned->empty() && std::memcmp(owned->data(), placed.data(), placed.size()) != 0) std::abort();
  } else if (owned.error().message() != into.error().message()) {
    std::abort();
  }
  if (header.compression == chunk_code::kZlib) {
    std::vector<std::uint8_t> own(header.chunk_size, 0x5A);
    auto inflated = inflate_zlib_chunk(header, wire, own);
    if (inflated && (!into || own != placed)) std::abort();
    if (!into && (inflated || inflated.error().message() != into.error().message())) std::abort();
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "nfc/record/read_reply.hpp"
#include "nfc/record/wire.hpp"

namespace quenlox {

// Wire codes of chunk encodings.
namespace chunk_code {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kZlib = 1;
inline constexpr std::uint32_t kSkipz = 3;
}  // namespace chunk_code

// A chunk that does not fit its read or does not decode. The first four kinds and the last are the chunk placing's;
// decode_chunk makes the other six.
struct ChunkError {
  enum class Kind {
    BaseOffsetMismatch,
    TotalLengthMismatch,
    EndsPastRead,
    Overlap,
    UnknownCompression,
    WireLengthMismatch,
    InflateFailed,
    InflatedLengthMismatch,
    SkipzTruncated,
    SkipzSegmentPastEnd,
    AnswersTooLarge,
  };

  Kind kind = Kind::UnknownCompression;
  std::uint64_t read_offset = 0;
  std::uint64_t base_offset = 0;
  std::uint32_t read_length = 0;
  std::uint32_t total_length = 0;
  std::uint32_t chunk_offset = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t code = 0;
  std::uint64_t wire_length = 0;
  std::string reason;
  std::uint64_t inflated_length = 0;
  std::uint32_t segment_offset = 0;
  std::uint32_t segment_size = 0;

  static ChunkError base_offset_mismatch(std::uint64_t read_offset, std::uint64_t base_offset);
  static ChunkError total_length_mismatch(std::uint32_t read_length, std::uint32_t total_length);
  static ChunkError ends_past_read(std::uint32_t chunk_offset, std::uint32_t chunk_size, std::uint32_t total_length);
  static ChunkError overlap(std::uint32_t chunk_offset, std::uint32_t chunk_size);
  // The answers to the read, this chunk's included, took more than `limit` bytes on the wire.
  static ChunkError answers_too_large(std::uint32_t chunk_offset, std::uint32_t chunk_size, std::uint32_t read_length,
                                      std::uint64_t limit);

  std::string message() const;
};

// Decodes a chunk's wire bytes (code 0 none, 1 zlib, 3 skipz) into exactly chunk_size new bytes. The caller has made
// sure that the chunk lies within its read, so chunk_size is at most a read's length.
std::expected<ByteBuffer, ChunkError> decode_chunk(const ChunkHeader& header, std::span<const std::uint8_t> wire);

// The same decoding straight into the caller's bytes (exactly chunk_size of them), for a chunk that lands whole in
// its destination. After a failure the destination holds unspecified bytes.
std::expected<void, ChunkError> decode_chunk_into(const ChunkHeader& header, std::span<const std::uint8_t> wire,
                                                  std::span<std::uint8_t> out);

// zlib's own inflater, driven over the wire bytes as decode_chunk_into drives it for a code 1 chunk that the faster
// whole-buffer decoder refuses; its failures are the texts of every zlib chunk. The caller has checked the code.
std::expected<void, ChunkError> inflate_zlib_chunk(const ChunkHeader& header, std::span<const std::uint8_t> wire,
                                                   std::span<std::uint8_t> out);

}  // namespace quenlox

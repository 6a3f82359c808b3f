#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "nfc/record/record_error.hpp"
#include "nfc/record/record_header.hpp"

namespace quenlox {

// Where a chunk belongs, as the host states it.
struct ChunkHeader {
  std::uint64_t base_offset = 0;   // offset of the read the chunk answers
  std::uint32_t total_length = 0;  // length of the read the chunk answers
  std::uint32_t chunk_offset = 0;  // first byte of the chunk within that read
  std::uint32_t chunk_size = 0;    // bytes the chunk holds once decoded
  std::uint32_t compression = 0;   // wire code: 0 none, 1 zlib, 3 skipz

  friend bool operator==(const ChunkHeader&, const ChunkHeader&) = default;
};

// The fixed payload of a record read reply.
struct ReadReply {
  std::uint64_t status = 0;
  ChunkHeader header;
  std::uint32_t wire_length = 0;  // chunk bytes that follow the payload
};

// The payload of a read reply; bytes beyond the fixed 44 are ignored.
std::expected<ReadReply, RecordError> parse_read_reply(std::span<const std::uint8_t> payload);

// The 44-byte payload of a record read request.
std::array<std::uint8_t, kReadRequestSize> encode_read_request(std::uint64_t handle, std::uint32_t compression,
                                                               std::uint64_t offset, std::uint32_t length);

// Legacy read request (message 46): no handle and no compression code.
std::array<std::uint8_t, kLegacyMessageSize> encode_legacy_read_request(std::uint64_t offset, std::uint32_t length);

// The 24-byte data header that follows a legacy read reply.
inline constexpr std::size_t kLegacyDataHeaderSize = 24;
struct LegacyDataHeader {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t sent = 0;  // data bytes that follow
};
LegacyDataHeader decode_legacy_data_header(std::span<const std::uint8_t, kLegacyDataHeaderSize> bytes);

}  // namespace quenlox

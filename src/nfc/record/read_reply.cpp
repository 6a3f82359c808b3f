/*
 * Converts read traffic between fixed byte layouts and structs: the 44-byte record read reply and
 * request, the 264-byte legacy read request and the 24-byte legacy data header, with each field a
 * little-endian word at a fixed offset.
 */
#include "nfc/record/read_reply.hpp"

#include "nfc/record/wire.hpp"

namespace quenlox {

std::expected<ReadReply, RecordError> parse_read_reply(std::span<const std::uint8_t> payload) {
  // The codecs abort on any field past the end, so a short host payload has to be turned away here
  // as ShortReadReply.
  if (payload.size() < kReadReplySize) {
    return std::unexpected(RecordError::short_body(RecordError::Kind::ShortReadReply, payload.size()));
  }
  ReadReply reply;
  // Bytes 8 to 11 of the reply are skipped.
  reply.status = load_u64_le(payload, 0);
  reply.header.compression = load_u32_le(payload, 12);
  reply.header.base_offset = load_u64_le(payload, 16);
  reply.header.total_length = load_u32_le(payload, 24);
  reply.header.chunk_offset = load_u32_le(payload, 28);
  reply.header.chunk_size = load_u32_le(payload, 32);
  reply.wire_length = load_u32_le(payload, 36);
  return reply;
}

std::array<std::uint8_t, kReadRequestSize> encode_read_request(std::uint64_t handle, std::uint32_t compression,
                                                               std::uint64_t offset, std::uint32_t length) {
  std::array<std::uint8_t, kReadRequestSize> payload{};
  store_u64_le(payload, 0, handle);
  store_u32_le(payload, 8, 1);
  store_u32_le(payload, 12, compression);
  store_u64_le(payload, 16, offset);
  // The 32-bit length is stored as 64 bits, so bytes 28 to 31 stay zero; the same length goes
  // again at 32 and 36, the offsets parse_read_reply reads as chunk_size and wire_length.
  store_u64_le(payload, 24, length);
  store_u32_le(payload, 32, length);
  store_u32_le(payload, 36, length);
  return payload;
}

std::array<std::uint8_t, kLegacyMessageSize> encode_legacy_read_request(std::uint64_t offset, std::uint32_t length) {
  auto message = legacy_message(legacy_type::kRead);
  store_u64_le(message, 12, offset);
  store_u32_le(message, 20, length);
  return message;
}

// The first 8 bytes of the data header are not read.
LegacyDataHeader decode_legacy_data_header(std::span<const std::uint8_t, kLegacyDataHeaderSize> bytes) {
  return LegacyDataHeader{load_u64_le(bytes, 8), load_u32_le(bytes, 16), load_u32_le(bytes, 20)};
}

}  // namespace quenlox

/*
 * Lays out record headers and legacy messages as little-endian words: a record header holds the
 * magic, then opcode, length and sequence at offsets 4, 8 and 12.
 */
#include "nfc/record/record_header.hpp"

#include "nfc/record/wire.hpp"

namespace quenlox {

std::array<std::uint8_t, kRecordHeaderSize> encode_record_header(const RecordHeader& header) {
  std::array<std::uint8_t, kRecordHeaderSize> bytes{};
  store_u32_le(bytes, 0, kRecordMagic);
  store_u32_le(bytes, 4, header.opcode);
  store_u32_le(bytes, 8, header.length);
  store_u32_le(bytes, 12, header.sequence);
  return bytes;
}

// The magic is returned as found and not checked here; read_record_header rejects a wrong one.
WireRecordHeader decode_record_header(std::span<const std::uint8_t, kRecordHeaderSize> bytes) {
  return WireRecordHeader{load_u32_le(bytes, 0), RecordHeader{load_u32_le(bytes, 4), load_u32_le(bytes, 8),
                                                              load_u32_le(bytes, 12)}};
}

std::array<std::uint8_t, kLegacyMessageSize> legacy_message(std::uint32_t type) {
  std::array<std::uint8_t, kLegacyMessageSize> bytes{};
  store_u32_le(bytes, 0, type);
  return bytes;
}

}  // namespace quenlox

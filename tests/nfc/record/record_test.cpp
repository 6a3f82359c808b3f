/*
 * Unit tests for the wire codecs. They cover the 16-byte record header, the read reply payload,
 * the 24-byte legacy data header, and the bounds-checked little-endian loads and stores that stop
 * the process on an offset out of range.
 */
#include <gtest/gtest.h>

#include "nfc/record/read_reply.hpp"
#include "nfc/record/record_header.hpp"
#include "nfc/record/wire.hpp"
#include "support/nfc_peer.hpp"

namespace quenlox {
namespace {

using namespace testing::nfc_peer;

TEST(RecordHeaderCodec, MagicOpcodeLengthSequenceLittleEndian) {
  // Distinct bytes in each field show the order: magic first, then opcode, length and sequence,
  // each little-endian.
  const auto bytes = encode_record_header({0x04030201, 0x08070605, 0x0C0B0A09});
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
            (Bytes{0x7a, 0xda, 0x00, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  const WireRecordHeader decoded = decode_record_header(bytes);
  EXPECT_EQ(decoded.magic, kRecordMagic);
  EXPECT_EQ(decoded.header, (RecordHeader{0x04030201, 0x08070605, 0x0C0B0A09}));
}

TEST(ParseReadReply, EveryFieldAtItsOffset) {
  // Each field gets its own repeated value, so the offset it was read from shows in the result.
  // Flag 3 moves to the last ChunkHeader field.
  Bytes payload = read_reply_payload({0x1111111111111111, 3, 0x2222222222222222, 0x33333333, 0x44444444, 0x55555555},
                                     0x66666666);
  set_u32(payload, 8, 0xAAAAAAAA);   // not interpreted
  set_u32(payload, 40, 0xBBBBBBBB);  // not interpreted
  payload.push_back(0xCC);           // beyond 44: ignored
  auto reply = parse_read_reply(payload);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 0x1111111111111111u);
  EXPECT_EQ(reply->header, (ChunkHeader{0x2222222222222222, 0x33333333, 0x44444444, 0x55555555, 3}));
  EXPECT_EQ(reply->wire_length, 0x66666666u);

  // 43 bytes, one short of the 44 needed, is refused, and the error keeps the held count.
  payload.resize(43);
  auto short_reply = parse_read_reply(payload);
  ASSERT_FALSE(short_reply.has_value());
  EXPECT_EQ(short_reply.error().kind, RecordError::Kind::ShortReadReply);
  EXPECT_EQ(short_reply.error().held, 43u);
}

TEST(LegacyDataHeader, OffsetLengthAndSentAfterEightIgnoredBytes) {
  Bytes bytes(24, 0xFF);
  set_u64(bytes, 8, 0x0102030405060708);
  set_u32(bytes, 16, 512);
  set_u32(bytes, 20, 511);
  // The leading eight 0xFF bytes never show in the result.
  const LegacyDataHeader header = decode_legacy_data_header(std::span<const std::uint8_t, 24>(bytes.data(), 24));
  EXPECT_EQ(header.offset, 0x0102030405060708u);
  EXPECT_EQ(header.length, 512u);
  EXPECT_EQ(header.sent, 511u);
}

TEST(FieldCodecDeathTest, AFieldPastTheBufferStopsTheProcess) {
  Bytes bytes(8, 0);
  store_u32_le(bytes, 4, 0xA1B2C3D4);
  EXPECT_EQ(load_u32_le(bytes, 4), 0xA1B2C3D4u);
  EXPECT_DEATH(store_u32_le(bytes, 5, 1), "a field of 4 bytes at offset 5 lies past the 8 bytes held");
  EXPECT_DEATH((void)load_u64_le(bytes, 1), "a field of 8 bytes at offset 1 lies past the 8 bytes held");
  // An offset near the size_t maximum is still caught, even though offset plus width wraps around.
  EXPECT_DEATH((void)load_u32_le(bytes, std::size_t(-2)), "lies past the 8 bytes held");
}

}  // namespace
}  // namespace quenlox

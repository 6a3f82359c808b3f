/*
 * Tests how one chunk's wire bytes become its decoded bytes, following the header's compression
 * code: 0 is copied, 1 is a zlib stream, 3 is skipz or raw, and any other code is refused.
 * decode_chunk returns an owned buffer, while decode_chunk_into and inflate_zlib_chunk fill a
 * caller's buffer of exactly chunk_size bytes. One table of cases runs through both decode entry
 * points, and its zlib rows also through zlib's own inflater. Damaged zlib streams must give the
 * same result, or the same error text, from the fast decoder and from zlib's inflater.
 */
#include "nfc/chunk.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "support/nfc_peer.hpp"

namespace quenlox {
namespace {

using testing::nfc_peer::Bytes;
using testing::nfc_peer::join;
using testing::nfc_peer::pattern_of;
using testing::nfc_peer::put_u32;

// compressBound gives the worst-case output size for compress2 at level 6, and the buffer is then
// trimmed to the size actually produced.
Bytes zlib(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

struct Segment {
  std::uint32_t offset;
  Bytes data;
  std::optional<std::uint32_t> size_field = std::nullopt;  // a size that lies about the data that follows
};

// A skipz stream, with each word written by put_u32: the decoded length, a word that is not read,
// then segments of offset, size and data. The raw-like rows show that the stream counts as skipz
// when the first word equals chunk_size, and as raw bytes otherwise.
Bytes skipz(std::uint32_t decoded_length, std::initializer_list<Segment> segments) {
  Bytes bytes;
  put_u32(bytes, decoded_length);
  put_u32(bytes, 0xDEADBEEF);  // never interpreted
  for (const Segment& segment : segments) {
    put_u32(bytes, segment.offset);
    // A lying size_field lets a case announce more or fewer bytes than actually follow.
    put_u32(bytes, segment.size_field.value_or(static_cast<std::uint32_t>(segment.data.size())));
    bytes.insert(bytes.end(), segment.data.begin(), segment.data.end());
  }
  return bytes;
}

ChunkHeader header(std::uint32_t code, std::uint32_t chunk_size, std::uint32_t chunk_offset = 0) {
  ChunkHeader h;
  h.compression = code;
  h.chunk_size = chunk_size;
  h.chunk_offset = chunk_offset;
  return h;
}

// A zero buffer of size bytes with the given bytes copied in at position at.
Bytes with_bytes_at(std::size_t size, std::size_t at, const Bytes& bytes) {
  Bytes out(size, 0);
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

// When decoded is empty, the case expects an error of the given kind and message instead.
struct Case {
  std::string name;
  ChunkHeader header;
  Bytes wire;
  std::optional<Bytes> decoded;  // else the error
  ChunkError::Kind kind = ChunkError::Kind::UnknownCompression;
  std::string message = {};
};

std::vector<Case> cases() {
  const Bytes page = pattern_of(4096);
  const Bytes big = pattern_of(200000);  // incompressible: many staging refills
  Bytes zlib_page = zlib(page);
  Bytes cut = zlib_page;
  // Dropping 5 bytes removes the 4-byte checksum and one more byte, so the stream ends early and
  // zlib calls it incomplete.
  cut.resize(cut.size() - 5);
  Bytes bad_checksum = zlib_page;
  // Flipping a bit in the checksum leaves the data intact but fails the final check, which zlib
  // reports as corrupt.
  bad_checksum.back() ^= 0x01;
  Bytes bad_header = zlib_page;
  bad_header[0] = 0x79;
  // Raw bytes whose first word happens to be chunk_size: read as skipz, one empty segment.
  const Bytes raw_like_skipz{16, 0, 0, 0, 9, 9, 9, 9, 2, 0, 0, 0, 0, 0, 0, 0};
  using K = ChunkError::Kind;
  // Worked rows: a 4096-byte page with chunk_size 3996 is reported as inflating to 3997, one byte
  // past, so decoding stops early. In "skipz segments and gaps" the bytes 1 2 3 land at 4..6 and 7
  // 8 9 10 at 60..63, with zeros between them. Offsets plus sizes that reach 2^32 must be reported
  // as past the end and must not wrap. 18 bytes are 8 of header, 8 of segment header and 2 of
  // data.
  return {
      {"none copies", header(0, 4096), page, page},
      {"none short", header(0, 4096), Bytes(page.begin(), page.end() - 1), std::nullopt, K::WireLengthMismatch,
       "chunk: 4096 bytes at offset 0 came as 4095 bytes on the wire"},
      {"none empty", header(0, 0), {}, Bytes{}},
      {"zlib inflates", header(1, 4096), zlib_page, page},
      {"zlib through many staging fills", header(1, 200000), zlib(big), big},
      {"zlib ignores bytes after the stream", header(1, 4096), join({zlib_page, Bytes{1, 2, 3}}), page},
      {"zlib inflates to more", header(1, 3996, 512), zlib_page, std::nullopt, K::InflatedLengthMismatch,
       "chunk: 3996 bytes at offset 512 inflate to 3997 bytes"},
      {"zlib inflates to less", header(1, 5000), zlib_page, std::nullopt, K::InflatedLengthMismatch,
       "chunk: 5000 bytes at offset 0 inflate to 4096 bytes"},
      {"zlib cut short", header(1, 4096), cut, std::nullopt, K::InflateFailed,
       "chunk: 4096 bytes at offset 0: the zlib stream does not inflate: incomplete deflate stream"},
      {"zlib without bytes", header(1, 0), {}, std::nullopt, K::InflateFailed,
       "chunk: 0 bytes at offset 0: the zlib stream does not inflate: incomplete deflate stream"},
      {"zlib bad checksum", header(1, 4096), bad_checksum, std::nullopt, K::InflateFailed,
       "chunk: 4096 bytes at offset 0: the zlib stream does not inflate: corrupt deflate stream"},
      {"zlib bad header", header(1, 4096), bad_header, std::nullopt, K::InflateFailed,
       "chunk: 4096 bytes at offset 0: the zlib stream does not inflate: corrupt deflate stream"},
      {"code 2", header(2, 10, 7), Bytes(10, 0), std::nullopt, K::UnknownCompression,
       "chunk: 10 bytes at offset 7 came with compression 2, which is not decoded"},
      {"code 4", header(4, 10), Bytes(10, 0), std::nullopt, K::UnknownCompression,
       "chunk: 10 bytes at offset 0 came with compression 4, which is not decoded"},
      {"skipz raw when the first word differs", header(3, 4096), page, page},
      {"skipz raw of the wrong length", header(3, 4097), page, std::nullopt, K::WireLengthMismatch,
       "chunk: 4097 bytes at offset 0 came as 4096 bytes on the wire"},
      {"skipz raw under 4 bytes", header(3, 3), Bytes{3, 0, 0}, Bytes{3, 0, 0}},
      {"skipz a raw chunk that looks like skipz", header(3, 16), raw_like_skipz, Bytes(16, 0)},
      {"skipz header only", header(3, 4096), skipz(4096, {}), Bytes(4096, 0)},
      {"skipz of 6 bytes", header(3, 1), Bytes{1, 0, 0, 0, 9, 9}, std::nullopt, K::SkipzTruncated,
       "chunk: 1 bytes at offset 0: the skipz stream of 6 bytes ends inside a header or a segment"},
      {"skipz of 12 bytes", header(3, 64), join({skipz(64, {}), Bytes{1, 2, 3, 4}}), std::nullopt,
       K::SkipzTruncated, "chunk: 64 bytes at offset 0: the skipz stream of 12 bytes ends inside a header or a segment"},
      {"skipz segments and gaps", header(3, 64), skipz(64, {{4, {1, 2, 3}}, {60, {7, 8, 9, 10}}}),
       join({Bytes{0, 0, 0, 0, 1, 2, 3}, Bytes(53, 0), Bytes{7, 8, 9, 10}})},
      {"skipz segment ending at chunk_size", header(3, 64), skipz(64, {{0, pattern_of(64)}}), pattern_of(64)},
      {"skipz segment one byte past", header(3, 64, 1024), skipz(64, {{1, pattern_of(64)}}), std::nullopt,
       K::SkipzSegmentPastEnd,
       "chunk: 64 bytes at offset 1024: a skipz segment of 64 bytes at offset 1 ends past the chunk"},
      {"skipz overlapping segments: the later wins", header(3, 8), skipz(8, {{0, Bytes(6, 1)}, {3, Bytes(4, 2)}}),
       Bytes{1, 1, 1, 2, 2, 2, 2, 0}},
      {"skipz empty segment at the end", header(3, 8), skipz(8, {{2, {5}}, {8, {}}}), with_bytes_at(8, 2, {5})},
      {"skipz segments out of order leave zero gaps", header(3, 16), skipz(16, {{10, {1}}, {2, {5}}}),
       Bytes{0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"skipz segment longer than what remains", header(3, 64), skipz(64, {{0, {1, 2}, 10}}), std::nullopt,
       K::SkipzTruncated, "chunk: 64 bytes at offset 0: the skipz stream of 18 bytes ends inside a header or a segment"},
      {"skipz past the end is told before truncation", header(3, 64), skipz(64, {{60, {1, 2}, 10}}), std::nullopt,
       K::SkipzSegmentPastEnd,
       "chunk: 64 bytes at offset 0: a skipz segment of 10 bytes at offset 60 ends past the chunk"},
      {"skipz offset near 4 GiB", header(3, 64), skipz(64, {{0xFFFFFFFF, {1}}}), std::nullopt,
       K::SkipzSegmentPastEnd,
       "chunk: 64 bytes at offset 0: a skipz segment of 1 bytes at offset 4294967295 ends past the chunk"},
      {"skipz offset and size summing to 4 GiB", header(3, 64), skipz(64, {{8, {}, 0xFFFFFFF8}}), std::nullopt,
       K::SkipzSegmentPastEnd,
       "chunk: 64 bytes at offset 0: a skipz segment of 4294967288 bytes at offset 8 ends past the chunk"},
      {"skipz size near 4 GiB", header(3, 64), skipz(64, {{0xFFFFFF00, {}, 0x200}}), std::nullopt,
       K::SkipzSegmentPastEnd,
       "chunk: 64 bytes at offset 0: a skipz segment of 512 bytes at offset 4294967040 ends past the chunk"},
      {"skipz empty chunk", header(3, 0), skipz(0, {}), Bytes{}},
      {"skipz empty chunk with an empty segment", header(3, 0), skipz(0, {{0, {}}}), Bytes{}},
  };
}

// Decodes a chunk into a destination that held other bytes, the way the chunk placing does.
using DecodeInto = std::expected<void, ChunkError> (*)(const ChunkHeader&, std::span<const std::uint8_t>,
                                                        std::span<std::uint8_t>);

void expect_decodes_as_case(const Case& c, DecodeInto decode) {
  // Filled with 0xAA, so any byte the decoder leaves unwritten, such as a skipz gap that should be
  // zero, shows in the comparison.
  Bytes into(c.header.chunk_size, 0xAA);
  auto placed = decode(c.header, c.wire, into);
  if (c.decoded) {
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_EQ(into, *c.decoded);
  } else {
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind, c.kind);
    EXPECT_EQ(placed.error().message(), c.message);
  }
}

TEST(DecodeChunk, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto owned = decode_chunk(c.header, c.wire);
    if (c.decoded) {
      ASSERT_TRUE(owned.has_value()) << owned.error().message();
      EXPECT_EQ(Bytes(owned->begin(), owned->end()), *c.decoded);
    } else {
      ASSERT_FALSE(owned.has_value());
      EXPECT_EQ(owned.error().kind, c.kind);
      EXPECT_EQ(owned.error().message(), c.message);
    }
    // The same case must hold for decoding into a caller's buffer as it does for the owned result.
    expect_decodes_as_case(c, decode_chunk_into);
  }
}

// Every zlib case of the table also holds for zlib's own inflater alone, the path taken whenever the whole-buffer
// decoder refuses a chunk.
TEST(DecodeChunk, TableOnZlibsOwnInflater) {
  // Only zlib rows apply here, because inflate_zlib_chunk handles code 1 alone.
  for (const Case& c : cases()) {
    if (c.header.compression != chunk_code::kZlib) continue;
    SCOPED_TRACE(c.name);
    expect_decodes_as_case(c, inflate_zlib_chunk);
  }
}

// Damaged zlib chunks of a whole read: whatever the fast decoder makes of them, the outcome and its text are
// those of zlib's own inflater.
TEST(DecodeChunk, DamagedZlibReadsAsZlibsOwnInflater) {
  // Half patterned and half zero bytes, 1 MiB in all, so the stream is long and mostly made of
  // repeat codes.
  const std::uint32_t size = 1048576;
  Bytes plain = pattern_of(size / 2);
  plain.resize(size, 0);  // compressible, so that a flipped bit lands in a long run of codes
  const Bytes good = zlib(plain);
  // with flips bits at one position of the good stream, and cut keeps a leading prefix of it.
  auto with = [&](std::size_t at, std::uint8_t flip) {
    Bytes wire = good;
    wire[at] ^= flip;
    return wire;
  };
  auto cut = [&](std::size_t keep) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep)); };
  struct Damage {
    std::string name;
    Bytes wire;
    std::uint32_t chunk_size = size;
  };
  // Each damage targets a different stage: the data, the last block, the checksum, the header, and
  // a chunk_size that differs from the true length.
  const std::vector<Damage> damages{
      {"intact", good},
      {"bits flipped early in the data", with(40, 0x10)},
      {"bits flipped in the middle", with(good.size() / 2, 0x01)},
      {"bits flipped in the last block", with(good.size() - 8, 0x80)},
      {"a wrong checksum", with(good.size() - 1, 0x01)},
      {"the checksum cut off", cut(good.size() - 4)},
      {"half the checksum", cut(good.size() - 2)},
      {"cut in the middle", cut(good.size() / 2)},
      {"only the header", cut(2)},
      {"a preset dictionary asked for", with(1, 0x20)},
      {"decodes to a byte less than asked", good, size + 1},
      {"decodes to a byte more than asked", good, size - 1},
      {"decodes to half what is asked", good, size * 2},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const ChunkHeader h = header(chunk_code::kZlib, damage.chunk_size, 4096);
    // The two buffers start with different fill bytes, so equal buffers after success mean both
    // decoders wrote every byte.
    Bytes fast(damage.chunk_size, 0xAA);
    Bytes own(damage.chunk_size, 0x55);
    auto fast_result = decode_chunk_into(h, damage.wire, fast);
    auto own_result = inflate_zlib_chunk(h, damage.wire, own);
    // Both must either succeed or fail. On success the bytes must match, and on failure the
    // messages must match.
    ASSERT_EQ(fast_result.has_value(), own_result.has_value());
    if (own_result) {
      EXPECT_EQ(fast, own);
    } else {
      EXPECT_EQ(fast_result.error().message(), own_result.error().message());
    }
  }
}

TEST(DecodeChunk, ZlibWithAWrongChecksumAtExactlyChunkSizeIsNotAccepted) {
  // All chunk_size bytes come out before the checksum is met; the trailer must still be checked.
  const Bytes plain = pattern_of(100);
  Bytes wire = zlib(plain);
  // The flipped bit is inside the 4-byte checksum, after all 100 bytes have been produced.
  wire[wire.size() - 2] ^= 0x40;
  auto decoded = decode_chunk(header(1, 100), wire);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().reason, "corrupt deflate stream");
}

// Texts of the errors raised when chunks are placed into a read. Offsets are printed in decimal,
// and 0xFFFFFF00 + 0x200 overflows 32 bits yet is still reported as ending past the read.
TEST(ChunkError, PlacingTexts) {
  EXPECT_EQ(ChunkError::base_offset_mismatch(1048576, 0).message(),
            "chunk: base offset 0 answers a read at offset 1048576");
  EXPECT_EQ(ChunkError::total_length_mismatch(512, 1024).message(), "chunk: total length 1024 answers a read of 512 bytes");
  EXPECT_EQ(ChunkError::ends_past_read(0xFFFFFF00, 0x200, 4096).message(),
            "chunk: 512 bytes at offset 4294967040 end past the 4096 bytes read");
  EXPECT_EQ(ChunkError::overlap(256, 512).message(), "chunk: 512 bytes at offset 256 overlap a chunk already received");
}

// A destination whose size differs from chunk_size is not an error return: decode_chunk_into
// aborts with this message.
TEST(DecodeChunkDeathTest, DestinationOfAnotherSizeIsABrokenInvariant) {
  Bytes out(3);
  EXPECT_DEATH((void)decode_chunk_into(header(0, 4), Bytes(4, 0), out), "4 bytes was to be decoded into 3 bytes");
}

}  // namespace
}  // namespace quenlox

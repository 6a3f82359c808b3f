// The test host's disk and chunk encodings, checked against zlib's own inflater and a plain skipz reader.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "support/certs.hpp"
#include "support/nfc_host.hpp"

namespace quenlox::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

Bytes inflate_all(const Bytes& wire, std::size_t size) {
  Bytes out(size + 1);
  uLongf length = static_cast<uLongf>(out.size());
  int rc = uncompress(out.data(), &length, wire.data(), static_cast<uLong>(wire.size()));
  EXPECT_EQ(rc, Z_OK);
  out.resize(length);
  return out;
}

// The skipz stream as the wire format gives it: decoded length, an uninterpreted word, then segments.
Bytes unskip(const Bytes& wire, std::uint32_t size) {
  EXPECT_GE(wire.size(), 8u);
  EXPECT_EQ(le32(wire.data()), size);
  Bytes out(size, 0);
  std::size_t at = 8;
  while (at < wire.size()) {
    std::uint32_t offset = le32(wire.data() + at);
    std::uint32_t length = le32(wire.data() + at + 4);
    EXPECT_LE(static_cast<std::uint64_t>(offset) + length, size);
    EXPECT_LE(at + 8 + length, wire.size());
    if (::testing::Test::HasFailure()) return {};
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at + 8), length, out.begin() + offset);
    at += 8 + length;
  }
  return out;
}

TEST(TestHostDisk, SameSizeAndSeedGiveTheSameBytesAnotherSeedOthers) {
  TestDisk a(8 << 20, 11);
  TestDisk b(8 << 20, 11);
  TestDisk c(8 << 20, 12);
  EXPECT_EQ(a.bytes(0, 8 << 20), b.bytes(0, 8 << 20));
  EXPECT_NE(a.bytes(0, 8 << 20), c.bytes(0, 8 << 20));
  EXPECT_EQ(a.sha256_hex(), b.sha256_hex());
  EXPECT_NE(a.sha256_hex(), c.sha256_hex());
}

TEST(TestHostDisk, AboutHalfIsZeroAndNoTwoMegabytesRepeat) {
  TestDisk disk(16 << 20, 5);
  Bytes all = disk.bytes(0, 16 << 20);
  auto zeros = static_cast<double>(std::count(all.begin(), all.end(), 0)) / static_cast<double>(all.size());
  EXPECT_GT(zeros, 0.4);
  EXPECT_LT(zeros, 0.8);
  // A shift by a granule or a sector must show: neighbouring ranges differ.
  EXPECT_NE(disk.bytes(0, 1 << 20), disk.bytes(TestDisk::granule, 1 << 20));
  EXPECT_NE(disk.bytes(1 << 20, 1 << 20), disk.bytes((1 << 20) + 512, 1 << 20));
}

TEST(TestHostDisk, LargeDiskReadsAnywhereAndItsOddTail) {
  std::uint64_t size = (4ull << 30) + 1000;  // 4 GiB and a part granule
  TestDisk disk(size, 3);
  Bytes tail = disk.bytes(size - 70000, 70000);
  Bytes again(70000);
  disk.read(size - 70000, again);
  EXPECT_EQ(tail, again);
  // Range reads agree with reads of their parts.
  Bytes whole = disk.bytes(size - 70000, 70000);
  Bytes left = disk.bytes(size - 70000, 30000);
  Bytes right = disk.bytes(size - 40000, 40000);
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(whole, left);
}

struct Range {
  std::uint64_t offset;
  std::uint32_t size;
};

void expect_every_encoding_decodes_to(const ChunkEncoder& encoder, const Range& range, const Bytes& expected) {
  Bytes raw;
  encoder.append(0, range.offset, range.size, raw);
  EXPECT_EQ(raw, expected);
  Bytes zlib;
  encoder.append(1, range.offset, range.size, zlib);
  EXPECT_EQ(inflate_all(zlib, range.size), expected);
  Bytes skipz;
  encoder.append(3, range.offset, range.size, skipz);
  EXPECT_EQ(unskip(skipz, range.size), expected);
  // On the wire: the code asked for where its stream is shorter than the range, else the raw bytes under code 0.
  for (auto [asked, stream] : {std::pair{1u, &zlib}, std::pair{3u, &skipz}}) {
    SCOPED_TRACE(::testing::Message() << "asked for code " << asked);
    Bytes wire;
    bool shrinks = stream->size() < range.size;
    EXPECT_EQ(encoder.append_chunk(asked, range.offset, range.size, wire), shrinks ? asked : 0u);
    EXPECT_EQ(wire, shrinks ? *stream : expected);
  }
}

TEST(TestHostDisk, EveryEncodingDecodesToTheDiskBytes) {
  auto disk = std::make_shared<const TestDisk>((16 << 20) + 4608, 9);
  ChunkEncoder encoder(disk);
  const std::vector<Range> ranges = {
      {0, 1 << 20},                    // whole granules
      {1000, 200000},                  // part granules at both ends
      {3 << 20, 512},                  // one sector
      {(16 << 20) - 512, 5120},        // through the last, part granule to the disk's end
      {5 * TestDisk::granule + 7, 0},  // nothing
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(::testing::Message() << "offset " << range.offset << " size " << range.size);
    expect_every_encoding_decodes_to(encoder, range, disk->bytes(range.offset, range.size));
  }
}

TEST(TestHostDisk, CompressedMegabytesStayUnderAMegabyteOnTheWire) {
  auto disk = std::make_shared<const TestDisk>(64 << 20, 21);
  ChunkEncoder encoder(disk);
  for (std::uint64_t offset = 0; offset < (64u << 20); offset += 1 << 20) {
    Bytes zlib;
    Bytes skipz;
    encoder.append(1, offset, 1 << 20, zlib);
    encoder.append(3, offset, 1 << 20, skipz);
    EXPECT_LT(zlib.size(), 1u << 20);
    EXPECT_LT(skipz.size(), 1u << 20);
  }
}

TEST(TestHostDisk, FileDiskServesTheFileInEveryEncoding) {
  // Text, a zero sector, then random bytes that no encoding shrinks, beginning with the word 1048576, so that their
  // raw bytes would pass for a skipz stream of a 1 MiB chunk.
  Bytes content;
  for (int i = 0; content.size() < 200000; ++i) {
    std::string line = fmt::format("line {} of some text\n", i);
    content.insert(content.end(), line.begin(), line.end());
  }
  content.resize(200704, 0);
  Bytes noise(1 << 20);
  ASSERT_EQ(RAND_bytes(noise.data(), static_cast<int>(noise.size())), 1);
  std::copy_n(std::array<std::uint8_t, 4>{0, 0, 0x10, 0}.begin(), 4, noise.begin());
  content.insert(content.end(), noise.begin(), noise.end());
  TempDir dir;
  std::string path = dir.write("real.img", std::string(content.begin(), content.end()));
  auto disk = TestDisk::of_file(path);
  ASSERT_TRUE(disk.has_value()) << disk.error();
  ASSERT_EQ((*disk)->size(), content.size());
  ChunkEncoder encoder(*disk);
  const std::vector<Range> ranges = {
      {0, 1 << 20},         // text, the zero sector and noise
      {1000, 199704},       // text up to the zero sector, which skipz leaves out
      {200704, 1 << 20},    // noise alone: sent raw under code 0
      {content.size() - 3, 3},
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(::testing::Message() << "offset " << range.offset << " size " << range.size);
    Bytes expected(content.begin() + static_cast<std::ptrdiff_t>(range.offset),
                   content.begin() + static_cast<std::ptrdiff_t>(range.offset + range.size));
    EXPECT_EQ((*disk)->bytes(range.offset, range.size), expected);
    expect_every_encoding_decodes_to(encoder, range, expected);
  }
  EXPECT_FALSE(TestDisk::of_file(dir.path() + "/absent.img").has_value());
}

TEST(TestHostDisk, ImageFileHoldsTheDiskAndItsDigest) {
  TempDir dir;
  TestDisk disk((3 << 20) + 512, 4);
  std::string path = dir.path() + "/disk.img";
  ASSERT_TRUE(disk.write_image(path).has_value());
  std::ifstream file(path, std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), disk.size());
  EXPECT_EQ(image, disk.bytes(0, image.size()));

  std::array<std::uint8_t, 32> sum{};
  EVP_Digest(image.data(), image.size(), sum.data(), nullptr, EVP_sha256(), nullptr);
  std::string hex;
  for (auto b : sum) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(disk.sha256_hex(), hex);
}

}  // namespace
}  // namespace quenlox::testing

#pragma once

#include <cstdint>
#include <vector>

namespace quenlox {

// A range of bytes within one host read, end exclusive.
struct ByteRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// One host read of a plan: at most 1 MiB, sector-aligned, never across a 1 MiB boundary of the disk.
struct PlannedRead {
  std::vector<ByteRange> received;  // one range per chunk placed
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

inline constexpr std::uint64_t host_block_size = 1048576;
inline constexpr std::uint64_t sector_size = 512;

// The host reads that cover offset .. offset + length of a disk of `size` bytes, in disk order.
std::vector<PlannedRead> plan_host_reads(std::uint64_t offset, std::uint32_t length, std::uint64_t size);

}  // namespace quenlox

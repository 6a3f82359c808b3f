#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "nfc/reads.hpp"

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

// A host read not yet sent to the host.
struct Unissued {};
// Unissued, or Issued with the ReadRequest that send_read_request returned.
using HostReadState = std::variant<Unissued, ReadRequest>;

// One host read of a pending reply.
struct HostRead {
  HostReadState state;
  PlannedRead plan;
};

// The host reads that cover offset .. offset + length of a disk of `size` bytes, in disk order.
std::vector<PlannedRead> plan_host_reads(std::uint64_t offset, std::uint32_t length, std::uint64_t size);

// Wraps each planned read, in order, as an Unissued host read.
std::vector<HostRead> to_host_reads(std::vector<PlannedRead> plan);

// The received ranges add up (32-bit wrapping) to the read's length; the state is not looked at.
bool is_complete(const HostRead& read);

inline bool is_issued(const HostRead& read) { return std::holds_alternative<ReadRequest>(read.state); }
inline bool is_in_flight(const HostRead& read) { return is_issued(read) && !is_complete(read); }

}  // namespace quenlox

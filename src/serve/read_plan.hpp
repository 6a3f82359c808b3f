#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "nfc/reads.hpp"

namespace quenlox {

// The bytes of one host read that its chunks have brought so far. A host may answer a read in chunks as small as a
// byte, so testing and adding a range costs no more than its own length in bits, whatever came before: the usual
// answers (one chunk, or chunks that follow one another) are kept as one run, and only a read broken up by gaps gets
// a bitmap of one bit per byte, at most 128 KiB for a read of 1 MiB.
class ReceivedRanges {
 public:
  // Whether start .. end (end exclusive) takes bytes already received; an empty range does when it lies strictly
  // inside them.
  bool overlaps(std::uint32_t start, std::uint32_t end) const;

  // Records start .. end, which must not overlap. An empty range brings nothing and is not kept.
  void add(std::uint32_t start, std::uint32_t end);

  // The number of bytes received.
  std::uint32_t bytes() const { return bytes_; }

 private:
  bool has(std::uint32_t at) const;
  bool any_in(std::uint32_t start, std::uint32_t end) const;
  static bool bit(const std::vector<std::uint64_t>& bits, std::uint32_t at);
  static void mark(std::vector<std::uint64_t>& bits, std::uint32_t start, std::uint32_t end);

  std::uint32_t bytes_ = 0;
  // Everything received while `bits_` is empty.
  std::uint32_t run_start_ = 0;
  std::uint32_t run_end_ = 0;
  std::vector<std::uint64_t> bits_;
  // Where each chunk began, kept from the second chunk on: an empty chunk at a seam between two chunks lies inside
  // neither of them.
  std::vector<std::uint64_t> starts_;
};

// One host read of a plan: at most 1 MiB, sector-aligned, never across a 1 MiB boundary of the disk.
struct PlannedRead {
  ReceivedRanges received;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t answered = 0;  // the bytes of the host's answers to it so far, as they came on the wire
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

// The bytes received number the read's length; the state is not looked at.
bool is_complete(const HostRead& read);

inline bool is_issued(const HostRead& read) { return std::holds_alternative<ReadRequest>(read.state); }
inline bool is_in_flight(const HostRead& read) { return is_issued(read) && !is_complete(read); }

}  // namespace quenlox

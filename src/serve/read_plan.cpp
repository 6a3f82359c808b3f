#include "serve/read_plan.hpp"

#include <algorithm>
#include <limits>

namespace quenlox {

std::vector<PlannedRead> plan_host_reads(std::uint64_t offset, std::uint32_t length, std::uint64_t size) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = offset > max - length ? max : offset + length;
  end = std::min(end, size);
  if (offset >= end) return {};

  std::uint64_t first = offset / host_block_size;
  std::uint64_t last = (end - 1) / host_block_size;
  std::vector<PlannedRead> plan;
  plan.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::uint64_t block = first; block <= last; ++block) {
    std::uint64_t block_start = block * host_block_size;
    std::uint64_t block_end = block_start > max - host_block_size ? max : block_start + host_block_size;
    std::uint64_t start = std::max(offset, block_start) / sector_size * sector_size;
    std::uint64_t stop = std::min(block_end, end);
    stop = stop > max - (sector_size - 1) ? max : (stop + sector_size - 1) / sector_size * sector_size;
    stop = std::min(stop, size);
    std::uint64_t span = stop - start;
    plan.push_back(PlannedRead{{}, start,
                               span > std::numeric_limits<std::uint32_t>::max()
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : static_cast<std::uint32_t>(span)});
  }
  return plan;
}

std::vector<HostRead> to_host_reads(std::vector<PlannedRead> plan) {
  std::vector<HostRead> reads;
  reads.reserve(plan.size());
  for (auto& planned : plan) reads.push_back(HostRead{Unissued{}, std::move(planned)});
  return reads;
}

bool is_complete(const HostRead& read) { return read.plan.received.bytes() == read.plan.length; }

namespace {

constexpr std::uint32_t word_bits = 64;

// Calls visit(word index, mask) for each word of a bitmap that start .. end (not empty) touches, with the bits of
// the range in that word, until visit returns true; returns whether it did.
template <typename Visit>
bool for_each_word(std::uint32_t start, std::uint32_t end, Visit visit) {
  const std::uint32_t last = (end - 1) / word_bits;
  for (std::uint32_t word = start / word_bits; word <= last; ++word) {
    std::uint64_t mask = ~std::uint64_t{0};
    if (word == start / word_bits) mask &= mask << (start % word_bits);
    if (word == last) mask &= ~std::uint64_t{0} >> (word_bits - 1 - (end - 1) % word_bits);
    if (visit(static_cast<std::size_t>(word), mask)) return true;
  }
  return false;
}

}  // namespace

bool ReceivedRanges::overlaps(std::uint32_t start, std::uint32_t end) const {
  if (start == end) {
    // Strictly inside one chunk: the byte at `start` came with a chunk that began before it. With one chunk so far
    // that is the run; after that, the offsets where chunks began tell a seam between two chunks from the inside.
    if (starts_.empty()) return run_start_ < start && start < run_end_;
    return has(start) && !bit(starts_, start);
  }
  if (bits_.empty()) return start < run_end_ && run_start_ < end;
  return any_in(start, end);
}

void ReceivedRanges::add(std::uint32_t start, std::uint32_t end) {
  if (start == end) return;
  if (bytes_ != 0) {
    if (starts_.empty()) mark(starts_, run_start_, run_start_ + 1);  // the first chunk, still the whole run
    mark(starts_, start, start + 1);
  }
  bytes_ += end - start;
  if (bits_.empty()) {
    if (run_start_ == run_end_) {
      run_start_ = start;
      run_end_ = end;
      return;
    }
    if (end == run_start_) {
      run_start_ = start;
      return;
    }
    if (start == run_end_) {
      run_end_ = end;
      return;
    }
    // A gap: from now on every byte has its bit.
    mark(bits_, run_start_, run_end_);
  }
  mark(bits_, start, end);
}

bool ReceivedRanges::has(std::uint32_t at) const {
  return bits_.empty() ? run_start_ <= at && at < run_end_ : bit(bits_, at);
}

bool ReceivedRanges::bit(const std::vector<std::uint64_t>& bits, std::uint32_t at) {
  std::size_t word = at / word_bits;
  return word < bits.size() && (bits[word] >> (at % word_bits) & 1) != 0;
}

bool ReceivedRanges::any_in(std::uint32_t start, std::uint32_t end) const {
  // The bitmap reaches only as far as the furthest byte marked.
  end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::uint64_t{bits_.size()} * word_bits));
  if (start >= end) return false;
  return for_each_word(start, end, [this](std::size_t word, std::uint64_t mask) { return (bits_[word] & mask) != 0; });
}

void ReceivedRanges::mark(std::vector<std::uint64_t>& bits, std::uint32_t start, std::uint32_t end) {
  std::size_t words = (static_cast<std::size_t>(end) + word_bits - 1) / word_bits;
  if (bits.size() < words) {
    // Doubling, but never past what the longest host read needs.
    bits.reserve(std::max(words, std::min<std::size_t>(2 * bits.size(), host_block_size / word_bits)));
    bits.resize(words);
  }
  for_each_word(start, end, [&bits](std::size_t word, std::uint64_t mask) {
    bits[word] |= mask;
    return false;
  });
}

}  // namespace quenlox

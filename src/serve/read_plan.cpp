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

bool is_complete(const HostRead& read) {
  std::uint32_t received = 0;
  for (const auto& range : read.plan.received) received += range.end - range.start;
  return received == read.plan.length;
}

}  // namespace quenlox

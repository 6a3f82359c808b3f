#include "serve/read_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace quenlox {
namespace {

constexpr std::uint64_t mib = 1048576;
constexpr std::uint64_t gib = 1024 * mib;
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

using Reads = std::vector<std::pair<std::uint64_t, std::uint32_t>>;  // offset, length

Reads plan(std::uint64_t offset, std::uint32_t length, std::uint64_t size) {
  Reads out;
  for (const auto& read : plan_host_reads(offset, length, size)) {
    EXPECT_TRUE(read.received.empty());
    out.emplace_back(read.offset, read.length);
  }
  return out;
}

TEST(PlanHostReads, EdgeCases) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    std::uint64_t size;
    Reads reads;
  };
  const Case cases[] = {
      {"inside one sector", 100, 50, gib, {{0, 512}}},
      {"across a sector boundary", 511, 2, gib, {{0, 1024}}},
      {"across a block boundary", 1048000, 1000, gib, {{1047552, 1024}, {1048576, 512}}},
      {"cut at a disk end that is not sector-aligned", 0, 1000, 1000, {{0, 1000}}},
      {"last sector of an odd disk", 5242870, 20, 5242883, {{5242368, 512}, {5242880, 3}}},
      {"whole block", 3 * mib, static_cast<std::uint32_t>(mib), gib, {{3 * mib, static_cast<std::uint32_t>(mib)}}},
      {"zero length", 4096, 0, gib, {}},
      {"at the end", gib, 512, gib, {}},
      {"past the end", gib + 4096, 512, gib, {}},
      {"runs past the end", gib - 100, 4096, gib, {{gib - 512, 512}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.offset, c.length, c.size), c.reads);
  }
}

TEST(PlanHostReads, RangeWhoseEndOverflowsIsClippedToTheSize) {
  // The end is clipped to the disk's size, 2^64 - 1, which is not sector-aligned: the last read ends there.
  std::uint64_t offset = max64 - 10;
  Reads reads = plan(offset, 100, max64);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].first, offset / 512 * 512);
  EXPECT_EQ(reads[0].first + reads[0].second, max64);
}

TEST(PlanHostReads, ThirtyTwoMebibytes) {
  Reads aligned = plan(0, 33554432, 1024 * gib);
  ASSERT_EQ(aligned.size(), 32u);
  for (std::size_t i = 0; i < aligned.size(); ++i) EXPECT_EQ(aligned[i], std::make_pair(i * mib, std::uint32_t(mib)));

  Reads shifted = plan(1, 33554432, 1024 * gib);
  ASSERT_EQ(shifted.size(), 33u);
  EXPECT_EQ(shifted.front(), std::make_pair(std::uint64_t{0}, std::uint32_t(mib)));
  EXPECT_EQ(shifted.back(), std::make_pair(std::uint64_t{33554432}, std::uint32_t{512}));
}

TEST(PlanHostReads, ReadsAbutAndCoverTheWidenedRange) {
  for (std::uint64_t offset : {0ull, 1ull, 511ull, 1048575ull, 7340031ull}) {
    for (std::uint32_t length : {1u, 513u, 1048576u, 3000000u}) {
      for (std::uint64_t size : {7340033ull, 40000000ull}) {
        Reads reads = plan(offset, length, size);
        std::uint64_t end = std::min(offset + length, size);
        if (offset >= end) {
          EXPECT_TRUE(reads.empty());
          continue;
        }
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.front().first, offset / 512 * 512);
        EXPECT_EQ(reads.back().first + reads.back().second, std::min((end + 511) / 512 * 512, size));
        for (std::size_t i = 0; i < reads.size(); ++i) {
          EXPECT_LE(reads[i].second, mib);
          EXPECT_EQ(reads[i].first / mib, (reads[i].first + reads[i].second - 1) / mib);  // never across a block
          if (i > 0) {
            EXPECT_EQ(reads[i - 1].first + reads[i - 1].second, reads[i].first);
          }
        }
      }
    }
  }
}

TEST(HostReads, StartUnissuedAndCompleteByTheirRanges) {
  EXPECT_TRUE(to_host_reads({}).empty());
  std::vector<HostRead> reads = to_host_reads(plan_host_reads(0, 2000000, gib));
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& read : reads) {
    EXPECT_FALSE(is_issued(read));
    EXPECT_FALSE(is_complete(read));
    EXPECT_FALSE(is_in_flight(read));
  }
  HostRead& read = reads[1];
  EXPECT_EQ(read.plan.offset, mib);
  read.plan.received.push_back({0, 1000});
  EXPECT_FALSE(is_complete(read));
  read.plan.received.push_back({1000, read.plan.length});
  EXPECT_TRUE(is_complete(read));
  // The state is not looked at: an issued read is in flight only until its ranges add up.
  read.plan.received.clear();
  read.state = ReadRequest{mib, RecordHeader{7, 44, 4}, read.plan.length};
  EXPECT_TRUE(is_in_flight(read));
  read.plan.received.push_back({0, read.plan.length});
  EXPECT_FALSE(is_in_flight(read));
}

}  // namespace
}  // namespace quenlox

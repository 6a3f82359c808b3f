/*
 * Tests how a range of an NBD read is turned into host reads, and how the bytes received for a
 * host read are tracked. plan_host_reads widens the range to whole 512-byte sectors, clips it at
 * the disk's size and splits it at each 1 MiB block boundary. to_host_reads wraps each planned
 * read with its issue state. ReceivedRanges records the half-open ranges received for one read and
 * answers whether a new range would overlap them, with its own rule for empty ranges. The plan
 * helper also checks that every planned read starts with no bytes received.
 */
#include "serve/read_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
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
    EXPECT_EQ(read.received.bytes(), 0u);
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
  // In the block case, 1048000 rounds down to 1047552 and 1049000 up to 1049088, split at 1048576
  // into 1024 and 512 bytes. In the odd-disk case, 5242870 rounds down to 5242368 and the end
  // 5242890 is clipped to 5242883, split at 5242880 into 512 and 3 bytes.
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
  // offset + 100 overflows 64 bits, so the end is taken as the disk's size instead of a wrapped
  // small value.
  Reads reads = plan(offset, 100, max64);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].first, offset / 512 * 512);
  EXPECT_EQ(reads[0].first + reads[0].second, max64);
}

TEST(PlanHostReads, ThirtyTwoMebibytes) {
  Reads aligned = plan(0, 33554432, 1024 * gib);
  ASSERT_EQ(aligned.size(), 32u);
  for (std::size_t i = 0; i < aligned.size(); ++i) EXPECT_EQ(aligned[i], std::make_pair(i * mib, std::uint32_t(mib)));

  // The end 32 MiB + 1 rounds up to 32 MiB + 512, which adds a 33rd read of one sector.
  Reads shifted = plan(1, 33554432, 1024 * gib);
  ASSERT_EQ(shifted.size(), 33u);
  EXPECT_EQ(shifted.front(), std::make_pair(std::uint64_t{0}, std::uint32_t(mib)));
  EXPECT_EQ(shifted.back(), std::make_pair(std::uint64_t{33554432}, std::uint32_t{512}));
}

TEST(PlanHostReads, ReadsAbutAndCoverTheWidenedRange) {
  // The offsets sit on and just off sector and block edges; 7340033 is 7 MiB + 1, a size that is
  // not sector-aligned.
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
        // The last read ends at the end rounded up to a sector, unless the disk ends sooner.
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
  // An empty plan gives no host reads.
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
  // add takes a start and an end, not a size: these two calls cover [0, 1000) and then [1000,
  // length).
  read.plan.received.add(0, 1000);
  EXPECT_FALSE(is_complete(read));
  read.plan.received.add(1000, read.plan.length);
  EXPECT_TRUE(is_complete(read));
  // The state is not looked at: an issued read is in flight only until its ranges add up.
  read.plan.received = {};
  read.state = ReadRequest{mib, RecordHeader{7, 44, 4}, read.plan.length};
  EXPECT_TRUE(is_in_flight(read));
  read.plan.received.add(0, read.plan.length);
  EXPECT_FALSE(is_in_flight(read));
}

// Non-empty ranges overlap when they share a byte. An empty range [p, p) overlaps only when byte p
// was received and p is not where a received range began, so the edges of runs and gaps never
// count.
TEST(ReceivedRanges, OverlapOfRangesAndOfEmptyOnes) {
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    const char* name;
    std::vector<Range> added;
    Range probe;
    bool overlaps;
  };
  // [100, 300) is built from two ranges, then [50, 100) is added before it, so the run begins at
  // 50 and ranges also began at 100 and 200.
  const std::vector<Range> run = {{100, 200}, {200, 300}, {50, 100}};  // one run, grown at both ends
  const std::vector<Range> gaps = {{100, 200}, {300, 400}, {0, 1}};
  // Range edges at and around multiples of 64.
  const std::vector<Range> words = {{0, 1}, {63, 65}, {127, 128}, {128, 192}};
  const Case cases[] = {
      {"nothing received", {}, {0, 1048576}, false},
      {"run: before", run, {0, 50}, false},
      {"run: after", run, {300, 301}, false},
      {"run: its last byte", run, {299, 300}, true},
      {"run: across its start", run, {49, 51}, true},
      {"run: all of it and more", run, {0, 1000}, true},
      {"run: empty at its start", run, {50, 50}, false},
      {"run: empty at its end", run, {300, 300}, false},
      {"run: empty inside", run, {150, 150}, true},
      {"run: empty where two chunks met", run, {200, 200}, false},
      {"run: empty where the first chunk began", run, {100, 100}, false},
      {"gaps: the gap", gaps, {200, 300}, false},
      {"gaps: into the gap", gaps, {199, 201}, true},
      {"gaps: across the gap", gaps, {150, 350}, true},
      {"gaps: past the last byte marked", gaps, {400, 1048576}, false},
      {"gaps: empty at a gap's start", gaps, {200, 200}, false},
      {"gaps: empty at a gap's end", gaps, {300, 300}, false},
      {"gaps: empty inside", gaps, {350, 350}, true},
      {"gaps: empty where two chunks met", {{100, 200}, {300, 400}, {200, 300}}, {300, 300}, false},
      {"gaps: empty inside the chunk that filled the gap", {{100, 200}, {300, 400}, {200, 300}}, {250, 250}, true},
      {"gaps: empty at the read's start", gaps, {0, 0}, false},
      {"gaps: empty far past the last byte marked", gaps, {5000, 5000}, false},
      {"words: inside the first word", words, {1, 63}, false},
      {"words: across a word's end", words, {62, 64}, true},
      {"words: a whole word", words, {65, 127}, false},
      {"words: a whole word and one bit", words, {65, 128}, true},
      {"words: empty between two words", words, {64, 64}, true},
      {"words: the word after", words, {192, 256}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedRanges received;
    std::uint32_t bytes = 0;
    for (auto [start, end] : c.added) {
      // Every added range must be free, so the recorded ranges never overlap each other.
      ASSERT_FALSE(received.overlaps(start, end));
      received.add(start, end);
      bytes += end - start;
    }
    EXPECT_EQ(received.overlaps(c.probe.first, c.probe.second), c.overlaps);
    // bytes() is the sum of the sizes of the ranges added.
    EXPECT_EQ(received.bytes(), bytes);
  }
}

TEST(ReceivedRanges, AgreeWithEveryByteKeptApart) {
  // Ranges of a small read probed and added at random, then the bytes still missing one by one from the end, each
  // probe checked against a plain list of the bytes received and of where each range began.
  constexpr std::uint32_t length = 1000;
  std::vector<bool> byte(length);
  std::vector<bool> began(length);  // where a chunk began: an empty range there lies inside no chunk
  auto taken = [&byte, &began](std::uint32_t start, std::uint32_t end) {
    // The reference rule for empty ranges: p must be inside the read, received, and not the start
    // of a range.
    if (start == end) return start < length && byte[start] && !began[start];
    for (std::uint32_t at = start; at < end; ++at) {
      if (byte[at]) return true;
    }
    return false;
  };
  ReceivedRanges received;
  std::uint32_t bytes = 0;
  auto probe_and_add = [&](std::uint32_t start, std::uint32_t end) {
    bool overlaps = received.overlaps(start, end);
    EXPECT_EQ(overlaps, taken(start, end)) << start << ".." << end;
    // An overlapping range is not added, so the reference lists change only with ranges that were
    // accepted.
    if (overlaps) return;
    received.add(start, end);
    if (start < end) began[start] = true;
    for (std::uint32_t at = start; at < end; ++at) byte[at] = true;
    bytes += end - start;
    EXPECT_EQ(received.bytes(), bytes);
  };
  // A fixed seed makes every run probe the same ranges.
  std::minstd_rand random(12345);
  for (int step = 0; step < 5000; ++step) {
    std::uint32_t start = static_cast<std::uint32_t>(random() % (length + 1));
    // Even steps draw sizes 0 to 2, which gives many empty probes; odd steps draw sizes up to 149.
    const auto size = static_cast<std::uint32_t>(random() % (step % 2 == 0 ? 3 : 150));
    // The end is clipped to the read's length; a start of length gives an empty probe at the
    // read's end.
    probe_and_add(start, std::min(length, start + size));
  }
  // Bytes already received overlap and are skipped, so afterwards every one of the 1000 bytes has
  // been received.
  for (std::uint32_t at = length; at-- > 0;) probe_and_add(at, at + 1);
  EXPECT_EQ(bytes, length);
}

}  // namespace
}  // namespace quenlox

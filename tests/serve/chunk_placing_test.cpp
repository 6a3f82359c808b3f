/*
 * Tests place_chunk, which takes a chunk of a host read's answer, checks it against the read it
 * was matched to, decodes it, records its byte range and, once every host read of a pending NBD
 * READ holds all its bytes, writes that reply and releases it. A Fixture answers READ requests
 * over a scripted host and issues their host reads. Tests then cut chunks out of the reads in
 * flight and place them in any order, plain or encoded here with zlib (code 1) or skipz (code 3).
 * Beside the replies written, the tests check the served, wire and data byte counters, the error
 * kinds and messages, the per-read wire budget, progress lines on stderr and the reuse of reply
 * buffers. read must come before part, because part indexes the reads in flight at the time of the
 * call.
 */
#include "serve/serve_state.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include "scripted_host.hpp"
#include "serve/serve_loop.hpp"
#include "support/capture.hpp"
#include "support/nbd_streams.hpp"

namespace quenlox {
namespace {

using testing::Bytes;
using testing::RecordingSink;
using testing::ScriptedHost;

constexpr std::uint64_t mib = 1048576;
constexpr std::uint64_t gib = 1024 * mib;

// A serve state over a scripted host with a 5 MiB disk, and helpers to make READs pending and their reads issued.
struct Fixture {
  // The disk is filled with testing::disk_pattern bytes, so every expected reply can be sliced out
  // of host.disk; the same 5 MiB size given to the host also appears among the state's arguments.
  Fixture() : host(testing::disk_pattern(5 * mib)), state{{}, host, 16, 0, 5 * mib, 0, 0, 0, 0, Transcript{}, Compression::None} {}

  // An ASSERT failing inside this void helper ends only the helper, not the calling test, so
  // callers go on after a failed read.
  void read(std::uint64_t handle, std::uint64_t offset, std::uint32_t length) {
    ASSERT_EQ(answer_request(state, NbdRequest{0, nbd::cmd_read, handle, offset, length}, sink), AnswerOutcome::GoOn);
    ASSERT_TRUE(issue_host_reads(state).has_value());
  }

  // A chunk of `size` disk bytes at `at` within host read `index` of the reads in flight.
  Chunk part(std::size_t index, std::uint32_t at, std::uint32_t size) {
    // reads_in_flight is computed anew on each call, so after a host read completes the later
    // reads shift down by one index.
    return host.part(reads_in_flight(state.pending), index, at, size);
  }

  // offset + length must lie within the 5 MiB disk, or the iterators run past its end.
  Bytes data(std::uint64_t offset, std::uint32_t length) const {
    return Bytes(host.disk.begin() + static_cast<std::ptrdiff_t>(offset),
                 host.disk.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }

  // The expected wire form of a successful reply: the header for error 0 and this handle, then the
  // disk bytes it asks for.
  Bytes reply(std::uint64_t handle, std::uint64_t offset, std::uint32_t length) const {
    auto header = reply_header(0, handle);
    return testing::concat({Bytes(header.begin(), header.end()), data(offset, length)});
  }

  ScriptedHost host;
  ServeState state;
  RecordingSink sink;
};

// compressBound gives the worst-case size, and compress2 at level 6 lowers size to the bytes it
// actually wrote. EXPECT is used rather than ASSERT because ASSERT cannot be used in a function
// that returns a value.
Bytes zlib_encode(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// A skipz stream that carries only the non-zero 512-byte runs of `plain`.
Bytes skipz_encode(const Bytes& plain) {
  // The 8-byte stream header: its first four bytes get the plain size below, the last four stay
  // zero.
  Bytes out = testing::concat({Bytes{}, Bytes(8, 0)});
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    // Writes value little-endian, low byte first.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put32(0, static_cast<std::uint32_t>(plain.size()));
  for (std::size_t at = 0; at < plain.size(); at += 512) {
    std::size_t n = std::min<std::size_t>(512, plain.size() - at);
    // All-zero runs get no record, so the reply checks in the encoding test only pass if decoding
    // puts zeros in the gaps.
    if (std::all_of(plain.begin() + at, plain.begin() + at + n, [](auto b) { return b == 0; })) continue;
    // Each record is an 8-byte head (run offset, run length) followed by the run. For example,
    // 1000 plain bytes whose first 512 are zero give 8 + 8 + 488 = 504 bytes: one record at 512 of
    // 488 bytes.
    std::size_t head = out.size();
    out.resize(head + 8);
    put32(head, static_cast<std::uint32_t>(at));
    put32(head + 4, static_cast<std::uint32_t>(n));
    out.insert(out.end(), plain.begin() + at, plain.begin() + at + n);
  }
  return out;
}

// A chunk of the first read in flight with the given header and wire bytes.
Chunk chunk_of(const ChunkHeader& header, const Bytes& wire) {
  // index and record_bytes keep their defaults; only the header and the wire bytes are set.
  Chunk chunk;
  chunk.header = header;
  chunk.data.assign(wire.begin(), wire.end());
  return chunk;
}

// Re-encodes the chunk's plain bytes in place; any code other than 1 goes to skipz, and the
// header's chunk_size is left as the plain size.
void encode(Chunk& chunk, std::uint32_t code) {
  Bytes plain(chunk.data.begin(), chunk.data.end());
  Bytes wire = code == 1 ? zlib_encode(plain) : skipz_encode(plain);
  chunk.data.assign(wire.begin(), wire.end());
  chunk.header.compression = code;
}

TEST(PlaceChunk, ChunksOfOneReadInAnyOrderFillTheReply) {
  Fixture f;
  f.read(7, 0, 4096);
  // The second half alone completes nothing, so nothing is written yet.
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 2048, 2048), &f.sink).has_value());
  EXPECT_TRUE(f.sink.writes.empty());
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 2048), &f.sink).has_value());
  ASSERT_EQ(f.sink.writes.size(), 1u);
  EXPECT_EQ(f.sink.writes[0], f.reply(7, 0, 4096));
  EXPECT_TRUE(f.state.pending.empty());
  // With no compression, all three counters rise by the same 4096 bytes.
  EXPECT_EQ(f.state.served_bytes, 4096u);
  EXPECT_EQ(f.state.wire_bytes, 4096u);
  EXPECT_EQ(f.state.data_bytes, 4096u);
}

TEST(PlaceChunk, BytesOutsideTheRequestAreDropped) {
  Fixture f;
  // A 50-byte READ at 100 is widened to the one whole sector [0, 512), so one host read of 512
  // bytes is issued.
  f.read(1, 100, 50);
  ASSERT_EQ(f.state.pending[0].reads.size(), 1u);
  EXPECT_EQ(f.state.pending[0].reads[0].plan.length, 512u);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 512), &f.sink).has_value());
  ASSERT_EQ(f.sink.writes.size(), 1u);
  // The chunk covers the whole sector, but the reply carries only bytes [100, 150).
  EXPECT_EQ(f.sink.writes[0], f.reply(1, 100, 50));
}

TEST(PlaceChunk, EveryEncodingLandsInPlaceAtTheEdgesAndInside) {
  for (std::uint32_t code : {0u, 1u, 3u}) {
    SCOPED_TRACE(code);
    Fixture f;
    // Zero runs, so that skipz leaves gaps.
    std::fill(f.host.disk.begin() + 1000, f.host.disk.begin() + 300000, 0);
    // Reads [0, 1 MiB) and [1 MiB, 2 MiB) and [2 MiB, 2 MiB + 512): the first and last stick out of the request.
    const std::uint64_t offset = 300;
    const std::uint32_t length = 2 * mib + 100;
    // The zeroed bytes [1000, 300000) fall inside the first host read, so skipz chunks there lose
    // runs.
    f.read(9, offset, length);
    ASSERT_EQ(f.state.pending[0].reads.size(), 3u);
    // Each read in three chunks, placed last read first.
    for (std::size_t index = 3; index-- > 0;) {
      std::uint32_t read_length = f.state.pending[0].reads[index].plan.length;
      // For a 1 MiB read the cuts are 349525 and 699050, and for the 512-byte read they are 170
      // and 341, so chunk edges fall off the 512-byte run boundaries.
      std::uint32_t cut1 = read_length / 3, cut2 = 2 * read_length / 3;
      // The last third goes first, then the first third, then the middle one, so each read
      // completes only by filling a gap between two received ranges.
      for (auto [at, size] : {std::pair{cut2, read_length - cut2}, std::pair{0u, cut1}, std::pair{cut1, cut2 - cut1}}) {
        // Completed reads leave the in-flight list, so the first read in flight is always read `index` here.
        Chunk chunk = f.part(index, at, size);
        if (code != 0) encode(chunk, code);
        ASSERT_TRUE(place_chunk(f.state, std::move(chunk), &f.sink).has_value());
      }
    }
    // Nine chunks give a single write, made only when the last chunk of the first read arrives.
    ASSERT_EQ(f.sink.writes.size(), 1u);
    EXPECT_EQ(f.sink.writes[0], f.reply(9, offset, length));
  }
}

TEST(PlaceChunk, ChunksThatDoNotFitTheirReadAreRefused) {
  struct Case {
    const char* name;
    ChunkHeader header;  // for the 4096-byte read at 8192, which already holds [0, 2048)
    std::string text;
  };
  // Header fields in order: base offset, total length, chunk offset, chunk size, compression.
  const Case cases[] = {
      {"base offset", {8704, 4096, 2048, 512, 0}, "chunk: base offset 8704 answers a read at offset 8192"},
      {"total length", {8192, 8192, 2048, 512, 0}, "chunk: total length 8192 answers a read of 4096 bytes"},
      {"ends past the read", {8192, 4096, 4000, 200, 0}, "chunk: 200 bytes at offset 4000 end past the 4096 bytes read"},
      {"end wraps 32 bits", {8192, 4096, 0xFFFFFF00, 0x200, 0},
       "chunk: 512 bytes at offset 4294967040 end past the 4096 bytes read"},
      {"repeats a range", {8192, 4096, 0, 2048, 0}, "chunk: 2048 bytes at offset 0 overlap a chunk already received"},
      {"crosses a range", {8192, 4096, 1024, 2048, 0},
       "chunk: 2048 bytes at offset 1024 overlap a chunk already received"},
      {"inside a range", {8192, 4096, 100, 1, 0}, "chunk: 1 bytes at offset 100 overlap a chunk already received"},
      {"cannot be decoded", {8192, 4096, 2048, 512, 2},
       "chunk: 512 bytes at offset 2048 came with compression 2, which is not decoded"},
      {"empty, inside a range", {8192, 4096, 100, 0, 0},
       "chunk: 0 bytes at offset 100 overlap a chunk already received"},
      {"empty, past the read", {8192, 4096, 4097, 0, 0},
       "chunk: 0 bytes at offset 4097 end past the 4096 bytes read"},
      {"empty, yet with bytes", {8192, 4096, 2048, 0, 0},
       "chunk: 0 bytes at offset 2048 came as 300 bytes on the wire"},
  };
  // The first 2048-byte chunk gives the "repeats", "crosses" and "inside" cases a range to collide
  // with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.read(1, 8192, 4096);
    ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 2048), &f.sink).has_value());
    // Every refused chunk comes as 300 zero bytes on the wire, whatever its chunk_size says.
    auto placed = place_chunk(f.state, chunk_of(c.header, Bytes(300, 0)), &f.sink);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind, ServeError::Kind::BadChunk);
    EXPECT_EQ(placed.error().message(), "data plane: " + c.text);
    // Counted even though refused.
    EXPECT_EQ(f.state.data_bytes, 2048u + c.header.chunk_size);
    // The wire counter takes the 300 bytes that arrived, not the header's chunk_size.
    EXPECT_EQ(f.state.wire_bytes, 2048u + 300u);
    EXPECT_TRUE(f.sink.writes.empty());
  }
}

// Ranges are half-open: [1024, 2048), [2048, 4096) and [0, 1024) only share end points, so all
// three are accepted and complete the read.
TEST(PlaceChunk, ARangeThatOnlyTouchesAnotherIsNoOverlap) {
  Fixture f;
  f.read(1, 8192, 4096);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 1024, 1024), &f.sink).has_value());
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 2048, 2048), &f.sink).has_value());
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 1024), &f.sink).has_value());
  EXPECT_EQ(f.sink.writes.size(), 1u);
}

TEST(PlaceChunk, EmptyChunksThatFitLeaveNoTrace) {
  // Each comes while the 4096-byte read at 8192 holds [1024, 2048); those that do not fit are refused above.
  struct Case {
    const char* name;
    std::uint32_t at;
    std::uint32_t code;
    Bytes wire;
  };
  const Case cases[] = {
      {"at the read's start", 0, 0, {}},
      {"in a gap", 100, 0, {}},
      {"touching a range's start", 1024, 0, {}},
      {"touching a range's end", 2048, 0, {}},
      {"at the read's end", 4096, 0, {}},
      {"a skipz header alone", 3000, 3, Bytes(8, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.read(1, 8192, 4096);
    ASSERT_TRUE(place_chunk(f.state, f.part(0, 1024, 1024), &f.sink).has_value());
    // An empty chunk that fits is accepted. For skipz, the 8-byte header alone carries a size of
    // zero.
    ASSERT_TRUE(place_chunk(f.state, chunk_of({8192, 4096, c.at, 0, c.code}, c.wire), &f.sink).has_value());
    // Not kept: a chunk across the empty one's offset is no overlap, and the read completes with the real chunks.
    ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 1024), &f.sink).has_value());
    // [2048, 4096) is still missing, so nothing is written.
    EXPECT_TRUE(f.sink.writes.empty());
    ASSERT_TRUE(place_chunk(f.state, f.part(0, 2048, 2048), &f.sink).has_value());
    ASSERT_EQ(f.sink.writes.size(), 1u);
    EXPECT_EQ(f.sink.writes[0], f.reply(1, 8192, 4096));
  }
}

TEST(PlaceChunk, EndlessEmptyChunksMakeNoProgress) {
  Fixture f;
  f.read(1, 0, 4096);
  for (int i = 0; i < 200000; ++i) {
    // i % 4097 walks every offset from 0 to 4096, the read's end included, and every one fits
    // because nothing has been received.
    ChunkHeader empty{0, 4096, static_cast<std::uint32_t>(i % 4097), 0, 0};
    ASSERT_TRUE(place_chunk(f.state, chunk_of(empty, {}), &f.sink).has_value());
  }
  EXPECT_TRUE(f.sink.writes.empty());
  // None of the empty chunks completes the read, which stays in flight until the real chunk comes.
  EXPECT_EQ(count_in_flight(f.state.pending), 1u);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 4096), &f.sink).has_value());
  ASSERT_EQ(f.sink.writes.size(), 1u);
  EXPECT_EQ(f.sink.writes[0], f.reply(1, 0, 4096));
}

// Empty chunks cost nothing to place, but each came as a record on the wire: what the host sends for one read is
// bounded (128 bytes a byte read, plus one record of the largest size), so it cannot keep a read open for ever.
TEST(PlaceChunk, TheAnswersToAReadTakeABoundedNumberOfBytesOnTheWire) {
  // 524288 + 16 + 2097152 = 2621456, the figure in the expected message.
  const std::uint64_t budget = 128 * 4096 + 16 + 2 * mib;
  // A first record of budget bytes plus one more byte exceeds the budget and is refused; budget -
  // 1 plus one reaches it exactly and is still accepted.
  for (const std::uint64_t first : {budget, budget - 1}) {
    SCOPED_TRACE(first);
    Fixture f;
    f.read(1, 0, 4096);
    Chunk empty = chunk_of({0, 4096, 0, 0, 0}, {});
    // record_bytes counts toward the read's wire total even though the chunk is empty.
    empty.record_bytes = first;
    ASSERT_TRUE(place_chunk(f.state, empty, &f.sink).has_value());
    empty.record_bytes = 1;
    auto placed = place_chunk(f.state, empty, &f.sink);
    if (first < budget) {
      ASSERT_TRUE(placed.has_value());
      continue;
    }
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message(),
              "data plane: chunk: 0 bytes at offset 0: the answers to a read of 4096 bytes took more than 2621456 "
              "bytes on the wire");
  }
}

TEST(PlaceChunk, AWholeBlockInOneByteChunksInAnyOrder) {
  Fixture f;
  // 300 rounds down to 0 and mib - 300 rounds up to mib, so one host read covers [0, 1 MiB).
  f.read(1, 300, mib - 600);  // one host read of the whole first block, both ends of it dropped
  // The second READ keeps a read in flight after the first completes, as the in-flight count below
  // checks.
  f.read(2, mib, 512);        // and another read in flight beside it
  auto place = [&f](std::uint32_t at, std::uint32_t size) {
    return place_chunk(f.state, f.part(0, at, size), &f.sink);
  };
  // Every other byte first, so that the read is at its most broken up, then the bytes between, last first.
  for (std::uint32_t at = 0; at < mib; at += 2) ASSERT_TRUE(place(at, 1).has_value());
  for (std::uint32_t at : {0u, 4u, std::uint32_t{mib - 2}}) {
    // Each refused probe still counts its bytes: three probes of 1 and 2 bytes add 9 to
    // data_bytes. At 0 the two-byte probe is [0, 2) rather than starting below 0.
    EXPECT_EQ(place(at, 1).error().chunk.kind, ChunkError::Kind::Overlap);
    EXPECT_EQ(place(at > 0 ? at - 1 : at, 2).error().chunk.kind, ChunkError::Kind::Overlap);
  }
  // Odd bytes from mib - 1 down to 3, which leaves byte 1 as the only gap.
  for (std::uint32_t at = mib - 1; at > 2; at -= 2) ASSERT_TRUE(place(at, 1).has_value());
  EXPECT_TRUE(f.sink.writes.empty());
  ASSERT_TRUE(place(1, 1).has_value());
  ASSERT_EQ(f.sink.writes.size(), 1u);
  EXPECT_EQ(f.sink.writes[0], f.reply(1, 300, mib - 600));
  ASSERT_EQ(count_in_flight(f.state.pending), 1u);
  // mib bytes accepted plus the 3 * (1 + 2) bytes of the refused probes.
  EXPECT_EQ(f.state.data_bytes, mib + 3 * (1 + 2));
}

TEST(PlaceChunk, ARangeStaysRecordedWhenDecodingFails) {
  Fixture f;
  f.read(1, 0, 4096);
  Chunk bad = f.part(0, 0, 2048);
  // The wire bytes are the raw disk pattern under a zlib code, so inflating them fails.
  bad.header.compression = 1;  // not a zlib stream
  auto placed = place_chunk(f.state, std::move(bad), &f.sink);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().chunk.kind, ChunkError::Kind::InflateFailed);
  // The failed chunk's range was still recorded, so a correct chunk for it is now refused as an
  // overlap.
  EXPECT_EQ(place_chunk(f.state, f.part(0, 0, 2048), &f.sink).error().chunk.kind, ChunkError::Kind::Overlap);
}

TEST(PlaceChunk, ChunkIndexOutOfRange) {
  Fixture f;
  Chunk none;
  // With no reads in flight, the default chunk index 0 is already out of range.
  auto placed = place_chunk(f.state, std::move(none), &f.sink);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().message(), "data plane: a chunk was matched to read 0 of 0 in flight");

  // A 2 MiB READ plans two host reads and the 512-byte one a third, so index 3 is one past the
  // end.
  f.read(1, 0, 2 * mib);
  f.read(2, 3 * mib, 512);
  Chunk chunk = f.part(2, 0, 512);
  chunk.index = 3;
  placed = place_chunk(f.state, std::move(chunk), &f.sink);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().kind, ServeError::Kind::ChunkIndex);
  EXPECT_EQ(placed.error().message(), "data plane: a chunk was matched to read 3 of 3 in flight");
  // Unlike a BadChunk refusal, a chunk with a bad index touches no counter.
  EXPECT_EQ(f.state.data_bytes, 0u);
  EXPECT_EQ(f.state.wire_bytes, 0u);
}

TEST(PlaceChunk, IndexCountsOnlyTheReadsInFlight) {
  Fixture f;
  f.read(1, 0, 2 * mib);    // reads 0 and 1
  f.read(2, 3 * mib, 512);  // read 2
  // The whole first host read of READ 1 in one chunk; READ 1 still waits on its second read, so
  // nothing is written.
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, mib), &f.sink).has_value());
  // The first read is complete: the second reply's read is now number 1.
  std::vector<ReadRequest> in_flight = reads_in_flight(f.state.pending);
  ASSERT_EQ(in_flight.size(), 2u);
  EXPECT_EQ(in_flight[0].offset, mib);
  EXPECT_EQ(in_flight[1].offset, 3 * mib);
  ASSERT_TRUE(place_chunk(f.state, f.part(1, 0, 512), &f.sink).has_value());
  ASSERT_EQ(f.sink.writes.size(), 1u);
  EXPECT_EQ(f.sink.writes[0], f.reply(2, 3 * mib, 512));
  ASSERT_EQ(f.state.pending.size(), 1u);
  // Only READ 1 remains pending, waiting on [1 MiB, 2 MiB).
  EXPECT_EQ(f.state.pending[0].handle, 1u);
}

TEST(TakeCompleteReply, TakesTheFirstCompleteAndKeepsTheOrder) {
  std::vector<PendingReply> pending(3);
  for (std::uint64_t i = 0; i < 3; ++i) {
    pending[i].handle = i;
    // Each pending reply gets one 512-byte host read, at 0, 1 MiB and 2 MiB.
    pending[i].reads = to_host_reads(plan_host_reads(i * mib, 512, gib));
  }
  // No reply holds all its bytes yet, so nothing is taken.
  EXPECT_FALSE(take_complete_reply(pending).has_value());
  pending[2].reads[0].plan.received.add(0, 512);
  pending[1].reads[0].plan.received.add(0, 512);
  // Reply 1 is taken before reply 2, although reply 2 completed first, because the first complete
  // reply in list order is taken.
  EXPECT_EQ(take_complete_reply(pending)->handle, 1u);
  EXPECT_EQ(take_complete_reply(pending)->handle, 2u);
  ASSERT_EQ(pending.size(), 1u);
  // Reply 0 never completed and stays in place.
  EXPECT_EQ(pending[0].handle, 0u);
}

TEST(PlaceChunk, OneProgressLineForEachGibibyteCrossed) {
  Fixture f;
  f.state.transcript.enabled = true;
  f.state.depth = 3;
  // Starts 4096 bytes short of 1 GiB, so the first reply lands on it exactly.
  f.state.served_bytes = gib - 4096;
  // Captures stderr, where the progress lines are written.
  testing::CaptureFd capture(2);
  f.read(1, 0, 4096);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 4096), &f.sink).has_value());  // reaches 1 GiB exactly
  f.read(2, 0, 4096);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 4096), &f.sink).has_value());  // stays below 2 GiB
  f.state.served_bytes = 2 * gib - 1;
  f.read(3, 0, 512);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 512), &f.sink).has_value());  // crosses 2 GiB
  // Only two lines come out: reaching 1 GiB exactly counts as crossing it, and staying below 2 GiB
  // prints nothing. The ratio is 1.00 because the chunks are uncompressed.
  EXPECT_EQ(capture.take(), "progress: served 1 GiB, compression ratio 1.00, depth 3\n"
                            "progress: served 2 GiB, compression ratio 1.00, depth 3\n");
}

TEST(PlaceChunk, AFailedReplyWriteIsNotCounted) {
  Fixture f;
  f.read(1, 0, 4096);
  RecordingSink broken(0, IoError::from_errno(EPIPE));
  auto placed = place_chunk(f.state, f.part(0, 0, 4096), &broken);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().kind, ServeError::Kind::Nbd);
  // EPIPE on the reply write is reported as the client having left.
  EXPECT_EQ(placed.error().nbd.kind, NbdError::Kind::ClientLeft);
  EXPECT_EQ(placed.error().message(), "the nbd client left without disconnecting");
  EXPECT_EQ(f.state.served_bytes, 0u);
  // The reply is released even though its write failed, and served_bytes is not raised.
  EXPECT_TRUE(f.state.pending.empty());
}

TEST(PlaceChunk, WithoutAWriterCompleteRepliesAreReleased) {
  Fixture f;
  f.read(1, 0, 4096);
  // With no sink the complete reply is dropped unwritten: wire_bytes counts the chunk, but
  // served_bytes stays at zero.
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 4096), nullptr).has_value());
  EXPECT_TRUE(f.state.pending.empty());
  EXPECT_EQ(f.state.served_bytes, 0u);
  EXPECT_EQ(f.state.wire_bytes, 4096u);
}

}  // namespace
}  // namespace quenlox

namespace quenlox {
namespace {

TEST(ReplyBuffers, WrittenBuffersServeLaterReadsAndNeverOutnumberDepth) {
  Fixture f;
  f.state.depth = 2;
  f.read(1, 0, 8192);
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 8192), &f.sink).has_value());
  // The buffer of the written reply is kept as a spare.
  ASSERT_EQ(f.state.spare_buffers.size(), 1u);

  f.read(2, 4096, 512);
  // Answering the next READ takes the spare buffer.
  EXPECT_TRUE(f.state.spare_buffers.empty());
  const PendingReply& reply = f.state.pending.at(0);
  // The buffer is sized for the 16-byte header plus the 512 data bytes, and it starts with the
  // header for handle 2.
  EXPECT_EQ(reply.buffer.size(), 16u + 512u);
  const auto header = reply_header(0, 2);
  EXPECT_EQ(Bytes(reply.buffer.begin(), reply.buffer.begin() + 16), Bytes(header.begin(), header.end()));
  // The reused buffer is not cleared: the chunks below overwrite every data byte before the reply leaves.

  // With depth buffers pending, a buffer set free is not kept.
  f.read(3, 8192, 512);
  // Two replies are pending, as many as depth, so a buffer given back now is dropped.
  recycle_reply_buffer(f.state, ReplyBuffer(100));
  EXPECT_TRUE(f.state.spare_buffers.empty());
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 512), &f.sink).has_value());
  // Read 2 completed and left the in-flight list, so read 3 is again index 0.
  ASSERT_TRUE(place_chunk(f.state, f.part(0, 0, 512), &f.sink).has_value());
  EXPECT_EQ(f.sink.writes.at(1), f.reply(2, 4096, 512));
  EXPECT_EQ(f.sink.writes.at(2), f.reply(3, 8192, 512));
  // Both written replies' buffers are kept, which brings the spares up to depth.
  EXPECT_EQ(f.state.spare_buffers.size(), 2u);
}

}  // namespace
}  // namespace quenlox

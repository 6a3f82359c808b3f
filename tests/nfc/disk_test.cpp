/*
 * Tests open_disk, close_disk, end_session, parse_open_reply and geometry_bytes in both the record
 * and the legacy dialect. Scripted gives the client a ScriptedStream that replays fixed reply
 * bytes and logs each write and flush. LegacyDisk instead builds each reply when a legacy message
 * is written, so a simulated disk size drives the legacy capacity search. Expected requests are
 * rebuilt with the nfc_peer helpers and compared byte for byte, and transcript lines are captured
 * from standard error.
 */
#include "nfc/disk.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/nfc_peer.hpp"
#include "support/scripted_stream.hpp"

namespace quenlox {
namespace {

using testing::ScriptedStream;
using namespace testing::nfc_peer;

// The path is 27 characters long. The record request therefore carries 87 bytes after its header,
// and the legacy path write is 28 bytes because it includes the NUL.
constexpr std::string_view kPath = "[datastore1] vm-1/vm-1.vmdk";
// Serves as the endless disk size in LegacyDisk and as the saturated geometry in the limit cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A client whose stream is a scripted host; `host` stays valid while the client lives.
struct Scripted {
  // The pointer is taken before ownership moves into client.tls. next_sequence is the sequence the
  // first request must carry; the legacy cases pass 0.
  explicit Scripted(bool legacy, std::uint32_t next_sequence = 3, Bytes replies = {}) {
    auto stream = std::make_unique<ScriptedStream>(std::move(replies));
    host = stream.get();
    client.tls = std::move(stream);
    client.legacy = legacy;
    client.next_sequence = next_sequence;
  }
  NfcClient client;
  ScriptedStream* host = nullptr;
};

// Every byte the parser should ignore is 0xEE, so reading at a wrong offset yields noise. Status
// and handle are 64-bit values at 0 and 8, capacity is 64-bit at 28, and sector size is 32-bit at
// 36.
Bytes open_reply_payload(std::size_t size, std::uint64_t status, std::uint64_t handle, std::uint64_t capacity,
                         std::uint32_t sector_size) {
  Bytes payload(size, 0xEE);
  set_u64(payload, 0, status);
  set_u64(payload, 8, handle);
  set_u64(payload, 28, capacity);
  set_u32(payload, 36, sector_size);
  return payload;
}

// A 59-byte reply is rejected, while a 61-byte one is accepted with its extra byte ignored. A
// nonzero status still parses, so judging the status is left to open_disk.
TEST(ParseOpenReply, SixtyBytesAtLeastThenStatusThenFields) {
  auto short_reply = parse_open_reply(open_reply_payload(59, 0, 1, 2, 3));
  ASSERT_FALSE(short_reply.has_value());
  EXPECT_EQ(short_reply.error().message(), "the open reply holds 59 bytes instead of 60");
  auto longer = parse_open_reply(open_reply_payload(61, 0, 0x0102030405060708, 0x1122334455667788, 4096));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->status, 0u);
  EXPECT_EQ(longer->handle, 0x0102030405060708u);
  EXPECT_EQ(longer->capacity, 0x1122334455667788u);
  EXPECT_EQ(longer->sector_size, 4096u);
  EXPECT_EQ(parse_open_reply(open_reply_payload(60, 5, 1, 2, 3))->status, 5u);
}

TEST(OpenDisk, RecordDialectSendsOpcode4WithThePathAndReadsHandleAndCapacity) {
  // The reply matches the request with opcode 4 and sequence 3. It carries handle 0xAB and a
  // capacity of 10 << 30 = 10737418240 bytes.
  Scripted s(false, 3, record(4, 3, open_reply_payload(60, 0, 0xAB, 10ull << 30, 512)));
  testing::CaptureFd err(2);
  s.client.transcript.enabled = true;
  auto opened = open_disk(s.client, kPath);
  EXPECT_EQ(err.take(), "open: 10737418240 bytes, sector size 512\n");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, (OpenedDisk{0xAB, 10ull << 30}));
  // The request payload is 60 bytes: the path length at offset 0 and the words 2 and 30 at 16 and
  // 20. The path follows it without a NUL.
  Bytes payload(60, 0);
  set_u32(payload, 0, static_cast<std::uint32_t>(kPath.size()));
  set_u32(payload, 16, 2);
  set_u32(payload, 20, 30);
  // A single 103-byte write holds the header, the 60-byte payload and the 27 path bytes, and
  // exactly one flush follows.
  EXPECT_EQ(s.host->log(), "w103 f");
  EXPECT_EQ(s.host->written(), record(4, 3, payload, text_bytes(kPath)));
  // A successful exchange advances the sequence by one.
  EXPECT_EQ(s.client.next_sequence, 4u);
}

TEST(OpenDisk, RecordDialectFailures) {
  struct Case {
    Bytes replies;
    std::string error;
  };
  // Every case fails before the transcript line is written, so nothing reaches standard error. The
  // cases are: a nonzero status; a short payload; an error record for sequence 3, which wins even
  // though a good record follows it; a reply with the wrong sequence; and no reply at all.
  const Case cases[] = {
      {record(4, 3, open_reply_payload(60, 5, 1, 1, 512)),
       R"(open "[datastore1] vm-1/vm-1.vmdk": the host returned status 5)"},
      {record(4, 3, open_reply_payload(59, 0, 1, 1, 512)), "record: the open reply holds 59 bytes instead of 60"},
      {join({error_record(3, 2, "File not found"), record(4, 3, open_reply_payload(60, 0, 1, 1, 512))}),
       R"(open "[datastore1] vm-1/vm-1.vmdk": the host reported error 2: File not found)"},
      {record(4, 4, open_reply_payload(60, 0, 1, 1, 512)),
       "record: opcode 4 sequence 3 was answered with opcode 4 sequence 4"},
      {{}, "the host closed the connection during the record"},
  };
  for (const Case& c : cases) {
    Scripted s(false, 3, c.replies);
    testing::CaptureFd err(2);
    s.client.transcript.enabled = true;
    auto opened = open_disk(s.client, kPath);
    EXPECT_EQ(err.take(), "");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

// A legacy host with a disk of `size` bytes behind a geometry of `geometry` bytes: it answers the open and every
// probe as it comes, a probe past the end with error 17.
constexpr std::uint64_t kEndless = kMax;  // a disk size: every probe is readable
class LegacyDisk final : public Stream {
 public:
  LegacyDisk(std::uint64_t size, std::array<std::uint32_t, 4> geometry) : size_(size) {
    Bytes reply = legacy(22);
    for (std::size_t i = 0; i < 4; ++i) set_u32(reply, 12 + 4 * i, geometry[i]);
    open_reply_ = reply;
  }

  // Serves queued reply bytes in order. When none are pending it returns 0 rather than blocking.
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), pending_.size() - taken_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, buffer.begin());
    taken_ += n;
    return n;
  }
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    // Only 264-byte writes are taken as messages, with their type as a little-endian word at
    // offset 0. Other writes are logged and ignored.
    if (bytes.size() != 264) return {};  // the path after message 21
    const auto word = [&](std::size_t at) {
      return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
             std::uint32_t(bytes[at + 3]) << 24;
    };
    if (word(0) == 21) {
      answer(open_reply_);
    } else if (word(0) == 46) {
      // A probe's offset is a 64-bit little-endian value split over the words at 12 and 16.
      const std::uint64_t offset = word(12) | std::uint64_t{word(16)} << 32;
      probes.push_back(offset);
      // fail_probe counts from 1, so comparing it with probes.size() right after the push selects
      // the nth probe.
      if (fail_probe && *fail_probe == probes.size()) {
        answer(legacy_error(3, text_bytes("I/O error")));
      } else if (size_ == kEndless || (offset <= size_ && size_ - offset >= 512)) {
        answer(legacy_read_reply(536, offset, 512, 512, Bytes(512, 0x5A)));
      } else {
        answer(legacy_error(17, text_bytes(std::string_view("past the end\0", 13))));
      }
    }
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }

  std::vector<std::uint64_t> probes;
  std::vector<Bytes> writes;
  std::optional<std::size_t> fail_probe;  // this probe (1: the first) gets error 3

 private:
  // Appending rather than replacing lets a new reply queue up behind bytes that are still unread.
  void answer(const Bytes& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

  std::uint64_t size_;
  Bytes open_reply_;
  Bytes pending_;
  std::size_t taken_ = 0;
};

// The legacy counterpart of Scripted; next_sequence keeps the client's own initial value.
struct LegacyOpen {
  LegacyOpen(std::uint64_t size, std::array<std::uint32_t, 4> geometry) {
    auto stream = std::make_unique<LegacyDisk>(size, geometry);
    host = stream.get();
    client.tls = std::move(stream);
    client.legacy = true;
  }
  NfcClient client;
  LegacyDisk* host = nullptr;
};

TEST(OpenDisk, LegacyDialectSendsMessage21ThenThePathWithItsNul) {
  // The geometry gives 512 * 16 * 63 * 10 = 5160960 bytes, equal to the disk size. The first
  // probe, at 5160960 - 512, therefore succeeds and the next one fails.
  LegacyOpen o(512 * 16 * 63 * 10, {512, 16, 63, 10});
  auto opened = open_disk(o.client, kPath);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Bytes request = legacy(21);
  // The announced length counts the path's NUL, 27 + 1 = 28, and the word 30 sits at offset 8.
  set_u32(request, 4, static_cast<std::uint32_t>(kPath.size() + 1));
  set_u32(request, 8, 30);
  ASSERT_GE(o.host->writes.size(), 2u);
  EXPECT_EQ(o.host->writes[0], request);
  EXPECT_EQ(o.host->writes[1], join({text_bytes(kPath), Bytes{0}}));
  Bytes probe = legacy(46);
  // The first probe reads the last 512 bytes the geometry promises, with the offset as a 64-bit
  // value at 12 and the length at 20.
  set_u64(probe, 12, 512 * 16 * 63 * 10 - 512);
  set_u32(probe, 20, 512);
  EXPECT_EQ(o.host->writes[2], probe);
  // The legacy dialect leaves the sequence counter untouched.
  EXPECT_EQ(o.client.next_sequence, 0u);
}

TEST(OpenDisk, LegacyCapacitySearchFindsTheSizeWithTheExpectedProbes) {
  constexpr std::uint64_t g = 512ull * 16 * 63 * 1000;
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> probes;
  };
  // The expected probes trace the search. The probe at g - 512 confirms the geometry and a probe
  // at g tests for more. Steps of 1024, then 2048, and so on past the last readable offset look
  // for a failing one. Halving between the last success and the first failure stops when they are
  // 512 apart. For g + 2048: g + 1024 reads, g + 3072 fails, g + 2048 fails and g + 1536 reads, so
  // the capacity is g + 1536 + 512.
  const Case cases[] = {
      {g, {g - 512, g}},
      {g + 512, {g - 512, g, g + 1024, g + 512}},
      {g + 2048, {g - 512, g, g + 1024, g + 3072, g + 2048, g + 1536}},
  };
  for (const Case& c : cases) {
    LegacyOpen o(c.size, {512, 16, 63, 1000});
    testing::CaptureFd err(2);
    o.client.transcript.enabled = true;
    auto opened = open_disk(o.client, kPath);
    const std::string transcript = err.take();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, (OpenedDisk{0, c.size}));
    EXPECT_EQ(o.host->probes, c.probes);
    // The count in the transcript includes every probe, the first one among them.
    EXPECT_EQ(transcript, fmt::format("open: {} bytes, sector size 512\n"
                                      "capacity search: {} reads from the {} bytes the geometry gives\n",
                                      c.size, c.probes.size(), g));
  }
}

TEST(OpenDisk, LegacyCapacitySearchFindsAnySizeAboveTheGeometry) {
  constexpr std::uint64_t g = 512ull * 2 * 3 * 5;
  // Sizes from g itself up to nearly 2^62 are all found. Each search uses at most 128 probes,
  // twice the 64 bits an offset has.
  for (std::uint64_t extra : {0ull, 512ull, 5ull << 20, (3ull << 40) + 512 * 7, (1ull << 62) - g}) {
    LegacyOpen o(g + extra, {512, 2, 3, 5});
    auto opened = open_disk(o.client, kPath);
    ASSERT_TRUE(opened.has_value()) << extra << ": " << opened.error().message();
    EXPECT_EQ(opened->capacity, g + extra);
    EXPECT_LE(o.host->probes.size(), 2u * 64);
  }
}

TEST(OpenDisk, LegacyCapacitySearchLimits) {
  const std::string no_capacity =
      R"(open "[datastore1] vm-1/vm-1.vmdk": no capacity found from the {} bytes the disk's geometry gives)";
  struct Case {
    std::array<std::uint32_t, 4> geometry;
    std::uint64_t size;
    std::uint64_t geometry_bytes;
    std::size_t probes;
  };
  // The first two cases fail before any probe because the geometry gives fewer than 512 bytes. The
  // third fails on its first probe. With an endless disk, the search stops once the next offset
  // would not fit in 64 bits: after 56 probes when starting from 512, and after 2 from a saturated
  // geometry.
  const Case cases[] = {
      {{512, 16, 0, 100}, 1 << 20, 0, 0},           // a zero word
      {{511, 1, 1, 1}, 1 << 20, 511, 0},            // less than one probe
      {{512, 16, 63, 100}, 512 * 16 * 63 * 99, 512 * 16 * 63 * 100, 1},  // a disk smaller than its geometry
      {{512, 1, 1, 1}, kEndless, 512, 56},  // a host that never reports the end
      {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2}, kEndless, kMax, 2},  // the next offset would pass 2^64 - 1
  };
  for (const Case& c : cases) {
    LegacyOpen o(c.size, c.geometry);
    auto opened = open_disk(o.client, kPath);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), fmt::format(fmt::runtime(no_capacity), c.geometry_bytes));
    EXPECT_EQ(o.host->probes.size(), c.probes) << c.geometry_bytes;
  }
}

TEST(OpenDisk, ALegacyProbeWithAnotherErrorEndsTheOpen) {
  constexpr std::uint64_t g = 512ull * 16 * 63 * 1000;
  LegacyOpen o(g + (1 << 20), {512, 16, 63, 1000});
  // The third probe is the one at g + 1024. Its error 3 ends the open instead of being taken as
  // the end of the disk, which only error 17 signals in LegacyDisk.
  o.host->fail_probe = 3;
  auto opened = open_disk(o.client, kPath);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            fmt::format("read 512 bytes at offset {}: the host reported error 3: I/O error", g + 1024));
}

TEST(OpenDisk, LegacyOpenRefused) {
  struct Case {
    Bytes reply;
    std::string error;
  };
  const Case cases[] = {
      {legacy_error(2, text_bytes(std::string_view("no such file\0", 13))),
       R"(open "[datastore1] vm-1/vm-1.vmdk": the host reported error 2: no such file)"},
      {legacy(36), R"(open "[datastore1] vm-1/vm-1.vmdk": expected a type 22 reply, the host sent type 36)"},
  };
  for (const Case& c : cases) {
    // Sequence 0 as on a legacy client. The log shows message 21 and the 28-byte path, each
    // written and then flushed.
    Scripted s(true, 0, c.reply);
    auto opened = open_disk(s.client, kPath);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(s.host->log(), "w264 f w28 f");
  }
}

TEST(GeometryBytes, EachMultiplicationSaturates) {
  // 512 * 16 * 63 * 1000 = 516096000.
  EXPECT_EQ(geometry_bytes(512, 16, 63, 1000), 516096000u);
  // The product exceeds 2^64 - 1, so it saturates at that value.
  EXPECT_EQ(geometry_bytes(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1), kMax);
  // Saturation does not stick: a saturated product times a zero word gives 0.
  EXPECT_EQ(geometry_bytes(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0), 0u);
}

TEST(CloseDisk, RecordDialectSendsTheHandleAndDropsAnyReply) {
  // The reply payload is 1048576 bytes, the largest size accepted. close_disk reads all of it and
  // discards it, leaving nothing unread.
  Scripted s(false, 9, record(5, 9, Bytes(1048576, 1)));
  ASSERT_TRUE(close_disk(s.client, 0x1122334455667788).has_value());
  // The request payload is 16 bytes, with the handle in its first 8.
  Bytes payload(16, 0);
  set_u64(payload, 0, 0x1122334455667788);
  EXPECT_EQ(s.host->written(), record(5, 9, payload));
  EXPECT_EQ(s.host->unread(), 0u);

  // Only a header is scripted; announcing 1048577 bytes fails before any payload is read.
  Scripted too_large(false, 9, header(5, 1048577, 9));
  EXPECT_EQ(close_disk(too_large.client, 1).error().message(),
            "record: the reply to opcode 5 announces 1048577 bytes, more than 1048576");
  Scripted refused(false, 9, join({error_record(9, 4, "busy"), record(5, 9, {})}));
  EXPECT_EQ(close_disk(refused.client, 1).error().message(), "opcode 5: the host reported error 4: busy");
}

TEST(CloseDisk, LegacyDialectSendsMessage24) {
  // Bytes past the type, such as the word at offset 100, do not affect close_disk.
  Bytes any_content = legacy(24);
  set_u32(any_content, 100, 0xDEADBEEF);
  Scripted s(true, 0, any_content);
  ASSERT_TRUE(close_disk(s.client, 0x77).has_value());
  // The request is a bare message 24 with no handle in it.
  EXPECT_EQ(s.host->written(), legacy(24));

  Scripted wrong(true, 0, legacy(36));
  EXPECT_EQ(close_disk(wrong.client, 0).error().message(), "close: expected a type 24 reply, the host sent type 36");
  Scripted refused(true, 0, legacy_error(9, text_bytes("no")));
  EXPECT_EQ(close_disk(refused.client, 0).error().message(), "close: the host reported error 9: no");
}

TEST(EndSession, RecordDialectSendsOpcode3AndHasNoTolerance) {
  // The request carries 16 zero bytes, and a reply with 8 payload bytes is accepted.
  Scripted s(false, 4, record(3, 4, Bytes(8, 0)));
  ASSERT_TRUE(end_session(s.client).has_value());
  EXPECT_EQ(s.host->written(), record(3, 4, Bytes(16, 0)));

  // With no reply scripted, the record dialect reports the closed connection as an error.
  Scripted closed(false, 4);
  EXPECT_EQ(end_session(closed.client).error().message(), "the host closed the connection during the record");
  Scripted refused(false, 4, join({error_record(4, 7, "no"), record(3, 4, {})}));
  EXPECT_EQ(end_session(refused.client).error().message(), "opcode 3: the host reported error 7: no");
}

TEST(EndSession, LegacyDialectToleratesAHostThatLeaves) {
  struct Case {
    Bytes replies;
    std::optional<IoError> write_error;
    std::optional<IoError> read_error;
    std::string error;  // empty: success
    std::string log;
  };
  // These count as a finished session: a missing reply; a reset, broken pipe or aborted connection
  // on the write; and a reset on the read. Other I/O errors, an error reply or a reply of the
  // wrong type still fail. A failed write logs no flush.
  const Case cases[] = {
      {legacy(4), {}, {}, "", "w264 f"},
      {{}, {}, {}, "", "w264 f"},
      {{}, IoError::from_errno(ECONNRESET), {}, "", "w264"},
      {{}, IoError::from_errno(EPIPE), {}, "", "w264"},
      {{}, IoError::from_errno(ECONNABORTED), {}, "", "w264"},
      {{}, {}, IoError::from_errno(ECONNRESET), "", "w264 f"},
      {{}, IoError::from_errno(EACCES), {}, "record: Permission denied (os error 13)", "w264"},
      {{}, {}, IoError::of_kind(IoErrorKind::WouldBlock), "record: timed out", "w264 f"},
      {legacy_error(5, text_bytes("busy")), {}, {}, "end: the host reported error 5: busy", "w264 f"},
      {legacy(24), {}, {}, "end: expected a type 4 reply, the host sent type 24", "w264 f"},
      {header(0, 0, 0), {}, {}, "", "w264 f"},  // a partial reply, then the end
  };
  for (const Case& c : cases) {
    Scripted s(true, 0, c.replies);
    if (c.write_error) s.host->fail_writes_with(*c.write_error);
    if (c.read_error) s.host->fail_reads_with(*c.read_error);
    auto ended = end_session(s.client);
    EXPECT_EQ(ended ? std::string() : ended.error().message(), c.error);
    EXPECT_EQ(s.host->log(), c.log);
    EXPECT_EQ(s.client.next_sequence, 0u);
  }
}

}  // namespace
}  // namespace quenlox
